// Fuzzes the known_hosts reader and checker with whole files: every line is parsed, and the
// keys found are checked against the file for a few addresses, which runs host patterns, hashed
// names, revocation and host certificates on arbitrary input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sshclient/address.h"
#include "sshclient/known_hosts.h"

using namespace orvanta::sshclient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    KnownHosts db;
    db.add("fuzz", text);

    // Addresses: fixed ones, and the first line taken as a host name.
    std::vector<std::string> addresses{"db.example.com:22", "[db.example.com]:2222", "[::1]:2200"};
    std::string_view first = text.substr(0, text.find('\n'));
    if (first.size() <= 64) addresses.push_back(joinHostPort(first, 22));

    std::vector<PublicKey> keys;
    std::size_t start = 0;
    while (start <= text.size() && keys.size() < 8) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        auto parsed = parseKnownHostLine(line);
        if (!parsed) continue;
        // What we write for a key must read back as the same key.
        auto again = parseKnownHostLine(knownHostLine("host", parsed->key));
        if (!again || !(again->key == parsed->key)) __builtin_trap();
        keys.push_back(parsed->key);
    }

    for (const auto& address : addresses) {
        for (const auto& key : keys) {
            auto verdict = db.check(address, key);
            if (verdict && verdict->outcome == KnownHostsVerdict::Outcome::Accepted && !verdict->known.empty()) {
                __builtin_trap();
            }
        }
        if (auto hp = splitHostPort(address)) {
            (void)db.matchingEntries(hp->first, hp->second);
            (void)normalizeAddress(address);
        }
    }
    return 0;
}
