// What the page receives: the session and the records of bound operations with their keys in
// wire order, the session's workspace included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/workspaces.h"
#include "app/dispatcher.h"
#include "app/session.h"

namespace orvanta::app {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

// The parameter has to be ordered_json, which keeps insertion order. Plain json sorts its keys,
// and passing through it would lose the order under test.
Keys keysOf(const nlohmann::ordered_json& j) {
    Keys keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    return keys;
}

// Gives values to the fields behind the 22 keys listed in the first test, nested records included.
Session fullSession() {
    Session s;
    s.connected = true;
    s.serverURL = "https://orvanta.example";
    s.host = "orvanta.example";
    s.username = "ada";
    s.deployment = "prod";
    s.gdalVersion = "3.9";
    s.desktopVersion = "0.1.0";
    api::Workspace ws;
    ws.ID = "w1";
    ws.Status = "ready";
    ws.Filename = "roads.gpkg";
    ws.Size = 10;
    ws.ExpiresAt = "soon";
    s.workspace = json(ws);  // kept as sorted JSON, as the session holds it
    s.identity = api::Identity{.Authenticated = true, .Username = "ada"};
    s.features = {{"jobs", true}};
    s.connectionMode = "ssh";
    s.profileID = "p";
    s.profileName = "n";
    s.sshHost = "h";
    s.sshPort = 22;
    s.authMethod = "agent";
    s.localPort = 18080;
    s.remoteTarget = "127.0.0.1:8080";
    s.hostKey = HostKeyPrompt{.kind = "unknown", .address = "h:22", .keyType = "ssh-ed25519", .fingerprint = "SHA256:x",
                              .expectedFingerprint = "SHA256:y", .message = "m", .canApprove = true};
    s.needsPortRelease = true;
    s.portMessage = "busy";
    s.notice = "note";
    return s;
}

TEST(PageRecords, SessionKeysInWireOrder) {
    const nlohmann::ordered_json j = fullSession();
    EXPECT_EQ(keysOf(j), (Keys{"connected", "server_url", "host", "username", "deployment", "gdal_version",
                               "desktop_version", "workspace", "identity", "features", "connection_mode", "profile_id",
                               "profile_name", "ssh_host", "ssh_port", "auth_method", "local_port", "remote_target",
                               "host_key", "needs_port_release", "port_message", "notice"}));
    // The session holds the workspace sorted, which would read expires_at, filename, id, size,
    // status. The encoding has to put the keys back in the order of the record.
    EXPECT_EQ(keysOf(j["workspace"]), (Keys{"id", "status", "filename", "size", "expires_at"}));
    EXPECT_EQ(keysOf(j["host_key"]), (Keys{"kind", "address", "key_type", "fingerprint", "expected_fingerprint",
                                           "message", "can_approve"}));
    // The same content as the plain encoding.
    EXPECT_EQ(json(j), json(fullSession()));
}

// reply() returns ordered JSON and call() plain JSON, both from the same handler.
TEST(PageRecords, DispatcherRepliesKeepWireOrder) {
    Dispatcher d;
    d.add("GetSession", []() -> util::Result<Session> { return fullSession(); });
    d.add("Convert", []() -> util::Result<api::ConvertResult> { return api::ConvertResult{"b.gpkg", "completed"}; });
    auto session = d.reply("GetSession", json::array());
    ASSERT_TRUE(session);
    // In sorted order auth_method would come first, so the first key already tells the two
    // encodings apart.
    EXPECT_EQ(keysOf(*session).front(), "connected");
    // Comparing the dumped text makes key order count at every depth, which comparing plain json
    // values would not.
    EXPECT_EQ(session->dump(), nlohmann::ordered_json(fullSession()).dump());
    // These two keys are in alphabetical order as well, so it is the session above that tells wire
    // order from sorted order. This line pins the exact text of a small record.
    EXPECT_EQ(d.reply("Convert", json::array())->dump(), R"({"filename":"b.gpkg","status":"completed"})");
    // call() hands on the same content as plain JSON.
    EXPECT_EQ(*d.call("GetSession", json::array()), json(fullSession()));
}

}  // namespace
}  // namespace orvanta::app
