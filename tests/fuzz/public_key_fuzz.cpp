// Fuzzes the SSH public key and certificate parsers with wire blobs, and base64 with text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sshclient/known_hosts.h"

using namespace orvanta::sshclient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> blob(data, size);

    if (auto key = parsePublicKey(blob)) {
        (void)fingerprintSHA256(*key);
        // A parsed key survives the text form unchanged.
        auto again = parsePublicKeyFields(key->type, base64Encode(key->blob));
        if (!again || !(*again == *key)) __builtin_trap();
        if (isCertificateType(key->type)) {
            auto cert = parseCertificate(*key);
            if (!cert) __builtin_trap();  // parsePublicKey already accepted it
            (void)verifyHostCertificate(*cert, *key, "db.example.com", std::chrono::system_clock::now());
            if (!parsePublicKey(cert->key.blob)) __builtin_trap();
        }
    }

    // base64: decoding what we encode gives the bytes back; arbitrary text never crashes.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)base64Decode(text);
    auto round = base64Decode(base64Encode(blob));
    if (!round || !std::equal(round->begin(), round->end(), blob.begin(), blob.end())) __builtin_trap();
    auto unpadded = base64Decode(base64Encode(blob, false));
    if (!unpadded || *unpadded != *round) __builtin_trap();
    return 0;
}
