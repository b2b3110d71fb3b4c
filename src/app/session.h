#pragma once
// The connection snapshot the page reads after every connection change.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/types.h"
#include "connect/approval.h"
#include "util/wire.h"

namespace orvanta::app {

// The host key a connection waits on, as the Session record carries it.
using HostKeyPrompt = connect::Approval;

struct Session {
    bool connected = false;
    std::string serverURL;
    std::string host;
    std::string username;
    std::string deployment;
    std::string gdalVersion;
    std::string desktopVersion;
    nlohmann::json workspace;  // the server's Workspace record; null when there is none
    std::optional<api::Identity> identity;
    std::map<std::string, bool> features;
    std::string connectionMode;
    std::string profileID;
    std::string profileName;
    std::string sshHost;
    std::int64_t sshPort = 0;
    std::string authMethod;
    std::int64_t localPort = 0;
    std::string remoteTarget;
    std::optional<HostKeyPrompt> hostKey;
    bool needsPortRelease = false;
    std::string portMessage;
    std::string notice;
};

// Field tables: wire keys in wire order, with their null/absent rules (util/wire.h).

constexpr auto wireFields(const Session*) {
    using namespace util::wire;
    using R = Session;
    return std::tuple{field("connected", &R::connected),
                      field("server_url", &R::serverURL),
                      field("host", &R::host),
                      field("username", &R::username, OmitEmpty),
                      field("deployment", &R::deployment, OmitEmpty),
                      field("gdal_version", &R::gdalVersion, OmitEmpty),
                      field("desktop_version", &R::desktopVersion),
                      field("workspace", &R::workspace, OmitAbsent),
                      field("identity", &R::identity, OmitAbsent),
                      field("features", &R::features, OmitEmpty),
                      field("connection_mode", &R::connectionMode),
                      field("profile_id", &R::profileID, OmitEmpty),
                      field("profile_name", &R::profileName, OmitEmpty),
                      field("ssh_host", &R::sshHost, OmitEmpty),
                      field("ssh_port", &R::sshPort, OmitEmpty),
                      field("auth_method", &R::authMethod, OmitEmpty),
                      field("local_port", &R::localPort, OmitEmpty),
                      field("remote_target", &R::remoteTarget, OmitEmpty),
                      field("host_key", &R::hostKey, OmitAbsent),
                      field("needs_port_release", &R::needsPortRelease, OmitEmpty),
                      field("port_message", &R::portMessage, OmitEmpty),
                      field("notice", &R::notice, OmitEmpty)};
}

using util::wire::to_json;
// The Session writes its workspace again as a Workspace record, so that its keys are in wire order
// too when the target keeps order (what the page receives).
void to_json(nlohmann::json& j, const Session& s);
void to_json(nlohmann::ordered_json& j, const Session& s);

}  // namespace orvanta::app
