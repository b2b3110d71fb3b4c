#pragma once
// Reading the user's OpenSSH client configuration (~/.ssh/config) to offer its hosts as SSH
// profiles. Only the file's text is read; nothing is written and no ssh program is run.
//
// Every concrete name of a "Host" line (no wildcard, no negation) becomes one entry. Its settings
// are found as ssh finds them: every "Host" block whose patterns match the name is consulted in
// file order (wildcard blocks such as "Host *" included) and the first value of each option wins.
// "Include" is followed where it stands, relative to ~/.ssh, with glob patterns; "Match" blocks
// are not evaluated. Of the options that apply to a name, those a profile cannot hold are listed by
// name.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/profile.h"
#include "util/failure.h"
#include "util/wire.h"

namespace orvanta::profiles {

// One host of the configuration as a profile would take it. Wire keys in the order of the fields.
struct ConfigHost {
    std::string alias;         // "alias": the name on the Host line
    std::string hostName;      // "hostName": HostName with %h and %% expanded, else the alias
    int port = 0;              // "port": 0 when not given
    std::string user;          // "user": empty when not given
    std::string identityFile;  // "identityFile": the first IdentityFile, ~ and %d expanded
    std::string jumpHost;      // "jumpHost": the ProxyJump host, resolved through its own Host entry
    int jumpPort = 0;          // "jumpPort"
    std::string jumpUser;      // "jumpUser"
    std::string jumpIdentityFile;          // "jumpIdentityFile"
    std::vector<std::string> unsupported;  // "unsupported": option names left out, as written first
    std::string problem;                   // "problem": why the entry cannot be imported as it is

    bool operator==(const ConfigHost&) const = default;
};
constexpr auto wireFields(const ConfigHost*) {
    using namespace util::wire;
    using R = ConfigHost;
    return std::tuple{field("alias", &R::alias),
                      field("hostName", &R::hostName),
                      field("port", &R::port),
                      field("user", &R::user),
                      field("identityFile", &R::identityFile),
                      field("jumpHost", &R::jumpHost),
                      field("jumpPort", &R::jumpPort),
                      field("jumpUser", &R::jumpUser),
                      field("jumpIdentityFile", &R::jumpIdentityFile),
                      field("unsupported", &R::unsupported),
                      field("problem", &R::problem, OmitEmpty)};
}

// The hosts of a configuration and what could not be read. Wire keys in the order of the fields.
struct ConfigImport {
    std::string path;                  // "path": the file read
    std::vector<ConfigHost> hosts;     // "hosts": in the order their names first appear
    std::vector<std::string> skipped;  // "skipped": Host patterns with wildcards or negation
    std::vector<std::string> notes;    // "notes": Include files that could not be read, Match blocks

    bool operator==(const ConfigImport&) const = default;
};
constexpr auto wireFields(const ConfigImport*) {
    using namespace util::wire;
    using R = ConfigImport;
    return std::tuple{field("path", &R::path),
                      field("hosts", &R::hosts),
                      field("skipped", &R::skipped),
                      field("notes", &R::notes)};
}

// The text of an included file, or a failure that becomes a note.
struct IncludedFile {
    std::string name;
    std::string text;
};
// Expands one Include argument (after ~ expansion) to the files it names, in order.
using IncludeReader = std::function<util::Result<std::vector<IncludedFile>>(std::string_view pattern)>;

// Parses configuration text. `home` expands "~" and "%d"; `include` reads Include arguments (absent:
// Include is noted and not followed). Never fails: what cannot be read becomes a note.
ConfigImport ParseSSHConfig(std::string_view text, std::string_view home, const IncludeReader& include = {});

// Reads `path` (usually ~/.ssh/config) and what it includes. A missing file is a failure
// ("no SSH configuration file at <path>"); so is one larger than 1 MiB.
util::Result<ConfigImport> ReadSSHConfig(const std::filesystem::path& path, const std::filesystem::path& home);

// A new profile (no id) for a host: an IdentityFile means key login, otherwise the SSH agent; the
// same for the jump host. `localUser` stands in for a missing User, as ssh does.
Profile ProfileFromConfig(const ConfigHost& host, std::string_view localUser);

// Whether `name` matches an ssh pattern list entry ("*" and "?" wildcards); exposed for tests.
bool MatchHostPattern(std::string_view pattern, std::string_view name);

}  // namespace orvanta::profiles
