#pragma once
// The connection snapshot the page reads after every connection change.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/types.h"

namespace orvanta::app {

struct HostKeyPrompt {
    std::string kind;
    std::string address;
    std::string keyType;
    std::string fingerprint;
    std::string expectedFingerprint;
    std::string message;
    bool canApprove = false;
};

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

void to_json(nlohmann::json& j, const HostKeyPrompt& p);
void to_json(nlohmann::json& j, const Session& s);

}  // namespace orvanta::app
