#include "api/decode.h"
#include "app/session.h"

namespace orvanta::app {

using api::wire::putNonEmpty;

void to_json(nlohmann::json& j, const HostKeyPrompt& p) {
    j = nlohmann::json{{"kind", p.kind}, {"address", p.address}, {"key_type", p.keyType}, {"fingerprint", p.fingerprint}};
    putNonEmpty(j, "expected_fingerprint", p.expectedFingerprint);
    j["message"] = p.message;
    j["can_approve"] = p.canApprove;
}

void to_json(nlohmann::json& j, const Session& s) {
    j = nlohmann::json{{"connected", s.connected}, {"server_url", s.serverURL}, {"host", s.host}};
    putNonEmpty(j, "username", s.username);
    putNonEmpty(j, "deployment", s.deployment);
    putNonEmpty(j, "gdal_version", s.gdalVersion);
    j["desktop_version"] = s.desktopVersion;
    if (!s.workspace.is_null()) j["workspace"] = s.workspace;
    if (s.identity) j["identity"] = *s.identity;
    putNonEmpty(j, "features", s.features);
    j["connection_mode"] = s.connectionMode;
    putNonEmpty(j, "profile_id", s.profileID);
    putNonEmpty(j, "profile_name", s.profileName);
    putNonEmpty(j, "ssh_host", s.sshHost);
    putNonEmpty(j, "ssh_port", s.sshPort);
    putNonEmpty(j, "auth_method", s.authMethod);
    putNonEmpty(j, "local_port", s.localPort);
    putNonEmpty(j, "remote_target", s.remoteTarget);
    if (s.hostKey) j["host_key"] = *s.hostKey;
    putNonEmpty(j, "needs_port_release", s.needsPortRelease);
    putNonEmpty(j, "port_message", s.portMessage);
    putNonEmpty(j, "notice", s.notice);
}

}  // namespace orvanta::app
