/*
 * Tests for connection profiles on three levels: the rules, defaults and JSON form of a single
 * Profile, and the Store that keeps a list of them in a JSON file. The plain tests call Validate,
 * ApplyDefaults, normalize and the JSON conversion directly. The StoreTest cases open a store on a
 * path in a temporary folder, change it through Save and Delete, then compare three views: the
 * returned value, the store's List or Get, and the raw bytes on disk. Several also reopen the file
 * with a second store, so that a result held only in memory cannot pass. Error texts are compared
 * literally, so rewording a message means changing it here too.
 */
#include "files.h"
#include "profiles/store.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "profiles/profile.h"

using namespace orvanta;
using profiles::Profile;
namespace fs = std::filesystem;

namespace {

using orvanta::testing::readFile;
using orvanta::testing::writeFile;
using orvanta::testing::names;
using orvanta::testing::modeOf;
using orvanta::testing::FileSizeLimit;

// The fields the connection form fills in; everything else comes from the defaults.
Profile agentProfile(std::string name, std::string host = "bastion.example") {
    // The id stays empty, which makes Save treat the profile as new, and the numeric fields stay
    // zero, so Validate would refuse it until ApplyDefaults has run.
    Profile p;
    p.name = std::move(name);
    p.sshHost = std::move(host);
    p.username = "ada";
    p.authMethod = "agent";
    return p;
}

// A profile that passes every rule, for changing one field at a time.
Profile validProfile() {
    // Defaults have to be filled in here because Validate does not do it: a port left at zero
    // would be refused before the field under test is reached.
    Profile p = agentProfile("Office");
    profiles::ApplyDefaults(p);
    return p;
}

// The length check also rejects the empty string, for which find_first_not_of alone would report
// no bad character.
bool isID(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Keeps the order of the list, so comparing the result checks sorting as well as content.
std::vector<std::string> namesOf(const std::vector<Profile>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
}

// Gives each store test its own folder and the paths of the profiles file and its backup. SetUp
// only computes the paths: two folder levels are still missing, so a test either lets Open create
// them or calls seed first.
class StoreTest : public ::testing::Test {
protected:
    orvanta::testing::TempDir tmp{"profiles-test"};  // removed with the fixture

    void SetUp() override {
        root = tmp.path();
        // An empty root would turn the paths below into relative ones, and the test would write
        // into the working directory. A fatal failure in SetUp makes GoogleTest skip the test
        // body.
        ASSERT_FALSE(root.empty());
        dir = root / "config" / "Orvanta Desktop";
        path = dir / "ssh-profiles.json";
        bak = dir / "ssh-profiles.json.bak";
        // With this mask a plain file creation gives 0644 and a plain folder 0755. The tests that
        // expect 0600 and 0700 therefore pass only if the store restricts the modes itself, not
        // because the caller's mask happened to be strict.
        oldMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask);
    }
    // Reports a failed open without ending the test and returns null, so callers assert the
    // pointer before using it. Tests that expect a refusal call profiles::Open directly, since
    // this helper would record the refusal as a failure.
    std::shared_ptr<profiles::Store> open() {
        auto s = profiles::Open(path);
        EXPECT_TRUE(s) << s.error().text();
        return s ? *s : nullptr;
    }
    // Writes `content` as the profiles file (and its folder) without going through the store.
    void seed(const std::string& content) {
        // Existing folders are not an error here, so a test can seed again and again in a loop.
        fs::create_directories(dir);
        writeFile(path, content);
    }

    // The backup sits beside the profiles file, so listing `dir` shows both, along with any
    // temporary file left behind.
    fs::path root, dir, path, bak;
    // The mask belongs to the whole process, so it is kept here for TearDown to put back before
    // other tests run.
    mode_t oldMask = 0;
};

}  // namespace

// Runs a table of changes against a valid profile and compares the exact message. Since Validate
// returns one error, the order of its rules is part of what is tested.
TEST(Profile, ValidateReportsTheFirstBrokenRule) {
    const std::string name = "enter a profile name up to 80 characters";
    const std::string host = "enter the SSH server hostname or IP address";
    const std::string port = "SSH port must be between 1 and 65535";
    const std::string user = "enter an SSH username";
    const std::string auth = "choose an SSH key, SSH password, or SSH agent";
    const std::string key = "choose an SSH private key file";
    const std::string keyPath = "the private key path is invalid";
    const std::string remote = "enter the Orvanta host as seen from the SSH server";
    const std::string remotePort = "remote Orvanta port must be between 1 and 65535";
    const std::string local = "local port must be between 1024 and 65535 so the tunnel does not need administrator rights";
    const std::string timeout = "connection timeout must be between 1 and 120 seconds";
    const std::string keepalive = "keepalive interval must be between 5 and 300 seconds";
    const std::string reconnects = "automatic reconnect attempts must be between 1 and 20";
    // Returns a change that selects the key method and sets the path together. The inner lambda
    // copies `path`, because the outer parameter is gone by the time the table runs the change.
    auto withKey = [](std::string path) {
        return [path](Profile& p) {
            p.authMethod = "privatekey";
            p.privateKeyPath = path;
        };
    };
    struct Case {
        std::string label;
        std::function<void(Profile&)> change;
        std::string want;  // empty: valid
    };
    // Neighbouring values pin each limit from both sides, such as a name of 80 bytes against 81 or
    // a host of 253 against 254. The padded name is 84 bytes long and passes, so its length counts
    // after trimming. The last three cases break two rules each: with an empty name and local port
    // 80, the name message must win.
    const std::vector<Case> cases = {
        {"baseline", [](Profile&) {}, ""},
        {"name blank", [](Profile& p) { p.name = " \t "; }, name},
        {"name 80 bytes after trimming", [](Profile& p) { p.name = "  " + std::string(80, 'n') + "  "; }, ""},
        {"name 81 bytes", [](Profile& p) { p.name = std::string(81, 'n'); }, name},
        {"name with tab", [](Profile& p) { p.name = "a\tb"; }, name},
        {"name with line feed", [](Profile& p) { p.name = "a\nb"; }, name},
        {"name with carriage return", [](Profile& p) { p.name = "a\rb"; }, name},
        {"host padded", [](Profile& p) { p.sshHost = "  bastion.example "; }, ""},
        {"host IPv6", [](Profile& p) { p.sshHost = "fd00::1"; }, ""},
        {"host blank", [](Profile& p) { p.sshHost = "  "; }, host},
        {"host 253 bytes", [](Profile& p) { p.sshHost = std::string(253, 'h'); }, ""},
        {"host 254 bytes", [](Profile& p) { p.sshHost = std::string(254, 'h'); }, host},
        {"host with space", [](Profile& p) { p.sshHost = "bastion example"; }, host},
        {"host with tab", [](Profile& p) { p.sshHost = "bastion\texample"; }, host},
        {"host with no-break space", [](Profile& p) { p.sshHost = "bastion\u00a0example"; }, host},
        {"host with slash", [](Profile& p) { p.sshHost = "bastion/example"; }, host},
        {"host with backslash", [](Profile& p) { p.sshHost = "bastion\\example"; }, host},
        {"host with comma", [](Profile& p) { p.sshHost = "a.example,b.example"; }, host},
        {"host with star", [](Profile& p) { p.sshHost = "*.example"; }, host},
        {"host with question mark", [](Profile& p) { p.sshHost = "h?.example"; }, host},
        {"host with exclamation mark", [](Profile& p) { p.sshHost = "!h.example"; }, host},
        {"host hashed", [](Profile& p) { p.sshHost = "|1|c2FsdA==|aG1hYw=="; }, host},
        {"host with hash", [](Profile& p) { p.sshHost = "#h.example"; }, host},
        {"host marker", [](Profile& p) { p.sshHost = "@revoked"; }, host},
        {"port 0", [](Profile& p) { p.sshPort = 0; }, port},
        {"port 65536", [](Profile& p) { p.sshPort = 65536; }, port},
        {"port 65535", [](Profile& p) { p.sshPort = 65535; }, ""},
        {"user blank", [](Profile& p) { p.username = " "; }, user},
        {"user with space", [](Profile& p) { p.username = "ada lovelace"; }, user},
        {"user with tab", [](Profile& p) { p.username = "ada\t"; }, ""},  // trimmed away
        {"user 128 bytes", [](Profile& p) { p.username = std::string(128, 'u'); }, ""},
        {"user 129 bytes", [](Profile& p) { p.username = std::string(129, 'u'); }, user},
        {"auth empty", [](Profile& p) { p.authMethod = ""; }, auth},
        {"auth other case", [](Profile& p) { p.authMethod = "Agent"; }, auth},
        {"auth unknown", [](Profile& p) { p.authMethod = "keyboard-interactive"; }, auth},
        {"auth password", [](Profile& p) { p.authMethod = "password"; }, ""},
        {"key path", withKey("/home/ada/.ssh/id_ed25519"), ""},
        {"key path missing", withKey(""), key},
        {"key path blank", withKey("   "), key},
        {"key path 1024 bytes", withKey(std::string(1024, 'k')), ""},
        {"key path 1025 bytes", withKey(std::string(1025, 'k')), key},
        {"key path with line feed", withKey("/keys/a\nb"), keyPath},
        {"key path with carriage return", withKey("/keys/a\rb"), keyPath},
        {"key path ignored without privatekey", [](Profile& p) { p.privateKeyPath = "a\nb"; }, ""},
        {"remote blank", [](Profile& p) { p.remoteHost = ""; }, remote},
        {"remote with slash", [](Profile& p) { p.remoteHost = "http://x"; }, remote},
        {"remote name", [](Profile& p) { p.remoteHost = "orvanta.internal"; }, ""},
        {"remote port 0", [](Profile& p) { p.remotePort = 0; }, remotePort},
        {"remote port 65536", [](Profile& p) { p.remotePort = 65536; }, remotePort},
        {"local port 80", [](Profile& p) { p.localPort = 80; }, local},
        {"local port 1023", [](Profile& p) { p.localPort = 1023; }, local},
        {"local port 1024", [](Profile& p) { p.localPort = 1024; }, ""},
        {"local port 65536", [](Profile& p) { p.localPort = 65536; }, local},
        {"timeout 0", [](Profile& p) { p.connectTimeoutSec = 0; }, timeout},
        {"timeout 120", [](Profile& p) { p.connectTimeoutSec = 120; }, ""},
        {"timeout 121", [](Profile& p) { p.connectTimeoutSec = 121; }, timeout},
        {"keepalive 4", [](Profile& p) { p.keepaliveSec = 4; }, keepalive},
        {"keepalive 5", [](Profile& p) { p.keepaliveSec = 5; }, ""},
        {"keepalive 301", [](Profile& p) { p.keepaliveSec = 301; }, keepalive},
        {"reconnects 0", [](Profile& p) { p.maxReconnects = 0; }, reconnects},
        {"reconnects 20", [](Profile& p) { p.maxReconnects = 20; }, ""},
        {"reconnects 21", [](Profile& p) { p.maxReconnects = 21; }, reconnects},
        {"name before port", [](Profile& p) { p.name = ""; p.localPort = 80; }, name},
        {"host before auth", [](Profile& p) { p.sshHost = "a b"; p.authMethod = "x"; }, host},
        {"key before remote", [withKey](Profile& p) { withKey("")(p); p.remoteHost = ""; }, key},
    };
    for (const auto& c : cases) {
        // A fresh profile for each case keeps one change from leaking into the next.
        Profile p = validProfile();
        c.change(p);
        auto st = profiles::Validate(p);
        if (c.want.empty()) {
            EXPECT_TRUE(st) << c.label << ": " << st.error().text();
        } else {
            // Fatal because error() below needs a failed result; the first case that is wrongly
            // accepted ends the whole test.
            ASSERT_FALSE(st) << c.label;
            EXPECT_EQ(st.error().text(), c.want) << c.label;
        }
    }
}

TEST(Profile, DefaultsFillOnlyZeroOrBlankFields) {
    Profile p;
    // Spaces alone count as blank, so the default address must replace them just as it would an
    // empty string.
    p.remoteHost = "  ";
    profiles::ApplyDefaults(p);
    EXPECT_EQ(p.sshPort, 22);
    EXPECT_EQ(p.remoteHost, "127.0.0.1");
    EXPECT_EQ(p.remotePort, 8080);
    EXPECT_EQ(p.localPort, 18080);
    EXPECT_EQ(p.connectTimeoutSec, 20);
    EXPECT_EQ(p.keepaliveSec, 30);
    EXPECT_EQ(p.maxReconnects, 5);
    // These fields have no default: they stay empty so that Validate can ask the user for them.
    EXPECT_TRUE(p.name.empty() && p.sshHost.empty() && p.username.empty() && p.authMethod.empty());

    // Each number named here is non-zero and differs from its default, so an overwritten one shows
    // up in the comparison. Designated initialisers must follow the order in which Profile
    // declares its fields.
    Profile set{.sshPort = 2222, .remoteHost = "10.0.0.5", .remotePort = -1, .localPort = 28080,
                .connectTimeoutSec = 7, .keepaliveSec = 60, .maxReconnects = 2};
    Profile kept = set;
    profiles::ApplyDefaults(kept);
    EXPECT_EQ(kept, set);  // a negative port stays, for Validate to refuse
}

// The set drops duplicates, so a size below 1000 means that an id came up twice.
TEST(Profile, IDsAreFreshLowerCaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto id = profiles::newID();
        ASSERT_TRUE(id) << id.error().text();
        EXPECT_TRUE(isID(*id)) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Profile, WireKeysAreCamelCaseAndNumbersAreChecked) {
    Profile p = validProfile();
    p.id = "0123456789abcdef0123456789abcdef";
    p.authMethod = "privatekey";
    p.privateKeyPath = "/k";
    // The comparison covers the whole object, so an extra key fails as well, including jump host
    // keys on a profile without a jump host. Key order does not matter to this JSON type; the
    // tests that compare file text check it.
    nlohmann::json j = p;
    EXPECT_EQ(j, nlohmann::json::parse(R"({"id":"0123456789abcdef0123456789abcdef","name":"Office",
        "sshHost":"bastion.example","sshPort":22,"username":"ada","authMethod":"privatekey","privateKeyPath":"/k",
        "remoteHost":"127.0.0.1","remotePort":8080,"localPort":18080,"connectTimeoutSec":20,"keepaliveSec":30,
        "maxReconnects":5})"));
    EXPECT_EQ(j.get<Profile>(), p);

    // What the connection form sends: missing and null keys stay zero, unknown keys are ignored.
    auto partial = nlohmann::json::parse(R"({"name":"x","sshPort":null,"remoteHost":null,"extra":true})").get<Profile>();
    EXPECT_EQ(partial, Profile{.name = "x"});

    // A port that does not fit an int must not wrap around into a valid one.
    auto huge = nlohmann::json::parse(R"({"sshPort":4294967318,"localPort":-4294967296})").get<Profile>();
    // 4294967318 is 2^32 + 22, so cutting it to 32 bits would give the valid port 22. Likewise
    // -4294967296 is -2^32 and would become 0, which ApplyDefaults would replace with 18080. Both
    // must land outside the valid range so that Validate can refuse them.
    EXPECT_GT(huge.sshPort, 65535);
    EXPECT_LT(huge.localPort, 1024);
    // A fraction is not cut down to 22, digits in a string are not converted, and a profile has to
    // be an object. The thrown type matters, because it is the library's own exception base class.
    for (const char* bad : {R"({"sshPort":22.5})", R"({"sshPort":"22"})", R"({"name":7})", R"([1])"}) {
        EXPECT_THROW(nlohmann::json::parse(bad).get<Profile>(), nlohmann::json::exception) << bad;
    }
}

// Starts with neither the file nor its two parent folders. The last check also shows that a first
// write leaves no backup, as there was no earlier version to keep.
TEST_F(StoreTest, OpenCreatesAnEmptyPrivateFile) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Path(), path);
    EXPECT_TRUE(store->List().empty());
    EXPECT_EQ(readFile(path), "{\n  \"profiles\": []\n}\n");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir.parent_path()), 0700u);
    EXPECT_EQ(names(dir), (std::set<std::string>{"ssh-profiles.json"}));
}

TEST_F(StoreTest, SaveFillsDefaultsAndWritesTheExactFile) {
    auto store = open();
    ASSERT_TRUE(store);
    // The padding here and in the next two fields must be gone from both the returned profile and
    // the file.
    Profile in = agentProfile("  Office  ", " bastion.example ");
    in.username = " ada ";
    in.authMethod = " agent ";
    in.privateKeyPath = "/ignored/for/agent";
    auto saved = store->Save(in);
    ASSERT_TRUE(saved) << saved.error().text();
    // The input had no id, so this one was made by Save. It is checked first because the expected
    // profile and file text below are built from it.
    ASSERT_TRUE(isID(saved->id)) << saved->id;
    // The trimmed input with its defaults equals validProfile, so only the generated id has to be
    // copied over.
    Profile want = validProfile();
    want.id = saved->id;
    EXPECT_EQ(*saved, want);
    // Pins the key order, the two-space indent and the final newline. It also shows that unused
    // fields are left out: neither the ignored key path nor a jump key appears.
    EXPECT_EQ(readFile(path), "{\n"
                              "  \"profiles\": [\n"
                              "    {\n"
                              "      \"id\": \"" + saved->id + "\",\n"
                              "      \"name\": \"Office\",\n"
                              "      \"sshHost\": \"bastion.example\",\n"
                              "      \"sshPort\": 22,\n"
                              "      \"username\": \"ada\",\n"
                              "      \"authMethod\": \"agent\",\n"
                              "      \"remoteHost\": \"127.0.0.1\",\n"
                              "      \"remotePort\": 8080,\n"
                              "      \"localPort\": 18080,\n"
                              "      \"connectTimeoutSec\": 20,\n"
                              "      \"keepaliveSec\": 30,\n"
                              "      \"maxReconnects\": 5\n"
                              "    }\n"
                              "  ]\n"
                              "}\n");
    EXPECT_EQ(modeOf(path), 0600u);

    auto got = store->Get(saved->id);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);

    // The key path is kept only with the key method; switching away drops it from the file.
    Profile keyed = want;
    // `keyed` carries the saved id, so both saves below update this profile and do not add
    // another.
    keyed.authMethod = "privatekey";
    keyed.privateKeyPath = " /home/ada/.ssh/id_ed25519 ";
    auto withKey = store->Save(keyed);
    ASSERT_TRUE(withKey) << withKey.error().text();
    EXPECT_EQ(withKey->privateKeyPath, "/home/ada/.ssh/id_ed25519");
    EXPECT_NE(readFile(path).find("\"privateKeyPath\": \"/home/ada/.ssh/id_ed25519\""), std::string::npos);
    // `keyed` is the test's own copy and still holds the padded path from above, so it is Save
    // that has to drop it.
    keyed.authMethod = "password";
    auto withPassword = store->Save(keyed);
    ASSERT_TRUE(withPassword) << withPassword.error().text();
    EXPECT_EQ(withPassword->privateKeyPath, "");
    EXPECT_EQ(readFile(path).find("privateKeyPath"), std::string::npos);

    // A second store on the same file reads back what the first one saved.
    auto again = profiles::Open(path);
    ASSERT_TRUE(again) << again.error().text();
    // List sorts, so this compares the content of the two stores, not the order of entries in the
    // file.
    EXPECT_EQ((*again)->List(), store->List());
}

TEST_F(StoreTest, RefusedSavesChangeNothing) {
    auto store = open();
    ASSERT_TRUE(store);
    auto first = store->Save(agentProfile("Office"));
    ASSERT_TRUE(first);
    // Both snapshots are taken after one successful save and compared after all the refusals
    // below, so a refused call may not touch the backup either.
    const std::string before = readFile(path);
    const std::string backupBefore = readFile(bak);

    Profile lowPort = agentProfile("Lab");
    // A zero would be replaced by the default; 80 is kept and then refused by Validate.
    lowPort.localPort = 80;
    auto refused = store->Save(lowPort);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "local port must be between 1024 and 65535 so the tunnel does not need administrator rights");

    Profile unknown = agentProfile("Lab");
    // A non-empty id asks for an update. One that is well formed but unknown must be an error and
    // must not create a profile under that id.
    unknown.id = "feedfacefeedfacefeedfacefeedface";
    auto missing = store->Save(unknown);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "connection feedfacefeedfacefeedfacefeedface was not found");

    // This id is shorter than a generated one, yet Get and Delete answer with the same "not found"
    // message and not with a complaint about its format.
    auto notThere = store->Get("feedface");
    ASSERT_FALSE(notThere);
    EXPECT_EQ(notThere.error().text(), "connection feedface was not found");
    auto notDeleted = store->Delete("feedface");
    ASSERT_FALSE(notDeleted);
    EXPECT_EQ(notDeleted.error().text(), "connection feedface was not found");

    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(readFile(bak), backupBefore);
    EXPECT_EQ(store->List(), std::vector<Profile>{*first});
}

TEST_F(StoreTest, UpdateAndDeleteKeepFileOrderAndThePreviousVersion) {
    auto store = open();
    ASSERT_TRUE(store);
    auto a = store->Save(agentProfile("beta"));
    auto b = store->Save(agentProfile("Alpha"));
    auto c = store->Save(agentProfile("gamma"));
    ASSERT_TRUE(a && b && c);

    Profile renamed = *a;
    renamed.name = "delta";
    // Taken right before the save, because the backup is one write behind: it must hold exactly
    // the text that this save replaces.
    const std::string beforeUpdate = readFile(path);
    auto updated = store->Save(renamed);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->id, a->id);
    EXPECT_EQ(readFile(bak), beforeUpdate);
    auto doc = nlohmann::json::parse(readFile(path));
    ASSERT_EQ(doc["profiles"].size(), 3u);
    EXPECT_EQ(doc["profiles"][0]["name"], "delta");  // replaced in place, not moved to the end

    const std::string beforeDelete = readFile(path);
    ASSERT_TRUE(store->Delete(b->id));
    EXPECT_EQ(readFile(bak), beforeDelete);
    // "delta" comes first both by name and by file position. The deleted "Alpha" would have sorted
    // ahead of it.
    EXPECT_EQ(namesOf(store->List()), (std::vector<std::string>{"delta", "gamma"}));
    EXPECT_FALSE(store->Get(b->id));
    // No temporary file may remain after the five writes.
    EXPECT_EQ(names(dir), (std::set<std::string>{"ssh-profiles.json", "ssh-profiles.json.bak"}));
}

TEST_F(StoreTest, ListSortsByLowerCasedNameThenID) {
    auto store = open();
    ASSERT_TRUE(store);
    // The first three spellings of "alpha" are equal once lower-cased, so only their ids can order
    // them. The names are saved in an unsorted order so that file order and list order differ.
    for (const char* n : {"beta", "Alpha", "alpha", "ALPHA", "Émile", "éclair", "Zed"}) ASSERT_TRUE(store->Save(agentProfile(n)));
    auto list = store->List();
    ASSERT_EQ(list.size(), 7u);
    // Ids are generated and unknown beforehand, so they are collected in list order and checked
    // for being sorted, not compared with fixed values.
    std::vector<std::string> alphaIDs;
    for (const auto& p : list) {
        if (p.name == "Alpha" || p.name == "alpha" || p.name == "ALPHA") alphaIDs.push_back(p.id);
    }
    EXPECT_TRUE(std::is_sorted(alphaIDs.begin(), alphaIDs.end()));
    std::vector<std::string> order = namesOf(list);
    // The three "alpha" entries come first and are skipped. "Zed" precedes the accented names
    // because z is the byte 7A and é starts with C3 in UTF-8. Lower-casing has to reach beyond
    // ASCII: unfolded, É (C3 89) would sort before é (C3 A9) and put "Émile" first, but as "émile"
    // it follows "éclair".
    EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()),
              (std::vector<std::string>{"beta", "Zed", "éclair", "Émile"}));

    // The store's own order (the file's) is untouched by listing.
    auto doc = nlohmann::json::parse(readFile(path));
    EXPECT_EQ(doc["profiles"][0]["name"], "beta");
    EXPECT_EQ(doc["profiles"][1]["name"], "Alpha");
}

TEST_F(StoreTest, SecretLookingKeysAreRemovedFromFileAndBackup) {
    // The profile is valid apart from its extra keys, so Open must succeed and clean the file
    // instead of refusing it. The keys vary in case and one has an underscore, so an exact,
    // case-sensitive match would miss some.
    seed(R"({"profiles":[{"name":"Office","sshHost":"bastion.example","username":"ada","authMethod":"agent",
        "sshPort":22,"remoteHost":"127.0.0.1","remotePort":8080,"localPort":18080,"connectTimeoutSec":20,
        "keepaliveSec":30,"maxReconnects":5,"id":"00112233445566778899aabbccddeeff",
        "Password":"hunter2","TOKEN":"orv_s3cr3t","pat":"pat-value","passPhrase":"open sesame",
        "private_key":"-----BEGIN","privateKey":"-----BEGIN"}]})");
    // A backup from an earlier run holding the same secrets must not keep them either.
    fs::copy_file(path, bak);
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->List().size(), 1u);
    EXPECT_EQ(store->List()[0].name, "Office");
    for (const fs::path& p : {path, bak}) {
        const std::string content = readFile(p);
        // Looks for parts of the secret values and not for the key names, so a value that survives
        // under another key is found too.
        for (const char* secret : {"hunter2", "s3cr3t", "pat-value", "sesame", "BEGIN"}) {
            EXPECT_EQ(content.find(secret), std::string::npos) << p << " keeps " << secret;
        }
        // The cleaned file must still parse and keep its profile. For the backup this rules out
        // passing by emptying it.
        auto doc = nlohmann::json::parse(content);
        EXPECT_EQ(doc["profiles"][0]["id"], "00112233445566778899aabbccddeeff") << p;
    }
    EXPECT_EQ(modeOf(path), 0600u);
    // Cleaning rewrites both files, and neither rewrite may leave a temporary file that could
    // still hold the old text.
    EXPECT_EQ(names(dir), (std::set<std::string>{"ssh-profiles.json", "ssh-profiles.json.bak"}));
}

TEST_F(StoreTest, OpenRefusesBrokenFiles) {
    // A file of profiles that are valid apart from `patch`.
    auto file = [](std::vector<nlohmann::json> patches) {
        // Each patch is merged over a complete valid profile, so a case names only the fields it
        // breaks. In the table, a braced list of pairs that start with a string becomes a JSON
        // object, so {{"sshPort", "22"}} is one patch.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& patch : patches) {
            nlohmann::json p = validProfile();
            p.merge_patch(patch);
            list.push_back(p);
        }
        return nlohmann::json{{"profiles", list}}.dump();
    };
    struct Case {
        std::string content;
        std::string want;  // exact text, or a prefix when it ends in ": "
    };
    // Wrong JSON or wrong types give the general message; a broken rule names the profile, with
    // quotes and tabs escaped. Where two profiles are bad, the first in the file is reported, as
    // with "First" ahead of the nameless one. The "Wrapped" port is 2^32 + 22 and must not pass as
    // 22. A null entry reads as an empty profile and fails on its name.
    const Case cases[] = {
        {"{", "profiles file is not valid: "},
        {"[]", "profiles file is not valid: "},
        {R"({"profiles":{}})", "profiles file is not valid: "},
        {R"({"profiles":[1]})", "profiles file is not valid: "},
        {file({{{"sshPort", "22"}}}), "profiles file is not valid: "},
        {file({{{"name", "Good"}}, {{"name", "Bad \"one\"\ttwo"}}}),
         R"(profile "Bad \"one\"\ttwo": enter a profile name up to 80 characters)"},
        {file({{{"name", "First"}, {"localPort", 80}}, {{"name", ""}}}),
         R"(profile "First": local port must be between 1024 and 65535 so the tunnel does not need administrator rights)"},
        {file({{{"name", "Wrapped"}, {"sshPort", 4294967318ull}}}), R"(profile "Wrapped": SSH port must be between 1 and 65535)"},
        {R"({"profiles":[null]})", R"(profile "": enter a profile name up to 80 characters)"},
    };
    for (const auto& c : cases) {
        seed(c.content);
        auto s = profiles::Open(path);
        ASSERT_FALSE(s) << c.content;
        // Only the prefix is compared here, because the detail after it is not fixed by this test.
        if (c.want.ends_with(": ")) {
            EXPECT_TRUE(s.error().text().starts_with(c.want)) << s.error().text();
        } else {
            EXPECT_EQ(s.error().text(), c.want);
        }
        EXPECT_EQ(readFile(path), c.content);  // never rewritten
    }

    auto empty = profiles::Open("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "profile path is required");

    // A regular file stands where a folder is needed, so creating the folder below it fails and
    // the error must name that step.
    writeFile(root / "plain-file", "x");
    auto noFolder = profiles::Open(root / "plain-file" / "ssh-profiles.json");
    ASSERT_FALSE(noFolder);
    EXPECT_TRUE(noFolder.error().text().starts_with("create profile directory: ")) << noFolder.error().text();

    // The path exists but is a folder, so it must not be taken for a missing file and replaced by
    // a new, empty one. The failure has to surface in the read step.
    fs::create_directories(root / "folder-in-the-way" / "ssh-profiles.json");
    auto unreadable = profiles::Open(root / "folder-in-the-way" / "ssh-profiles.json");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().text().starts_with("read profiles: ")) << unreadable.error().text();
}

TEST_F(StoreTest, OpenAcceptsEmptyForms) {
    // Empty and blank text is not valid JSON, so it needs handling of its own ahead of the
    // parser's verdict. The last form shows that an unknown key which does not look like a secret
    // stays in the file.
    for (const std::string content : {"", " \n\t", "{}", R"({"profiles":null})", R"({"profiles":[],"other":1})"}) {
        seed(content);
        auto store = open();
        ASSERT_TRUE(store) << content;
        EXPECT_TRUE(store->List().empty()) << content;
        EXPECT_EQ(readFile(path), content);  // nothing to clean, so nothing is written
    }
}

TEST_F(StoreTest, MissingFileIsRestoredFromBackup) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Save(agentProfile("Office")));
    ASSERT_TRUE(store->Save(agentProfile("Lab")));
    const auto saved = store->List();
    // What a writer that moves the file aside before renaming the new one in could leave behind.
    fs::rename(path, bak);

    // The rename replaced the older backup, which held one profile fewer, so only the moved file
    // can supply both "Office" and "Lab".
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->List(), saved);
    // The restore copies: the backup stays in place and the file gets the same bytes.
    EXPECT_EQ(readFile(path), readFile(bak));
    EXPECT_EQ(modeOf(path), 0600u);

    // An invalid backup is refused like an invalid file.
    fs::remove(path);
    // The profile has a name but no host, and a host has no default, so validation fails on that
    // field.
    writeFile(bak, R"({"profiles":[{"name":"x"}]})");
    auto refused = profiles::Open(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), R"(profile "x": enter the SSH server hostname or IP address)");
}

TEST_F(StoreTest, FailedWriteLeavesMemoryAndFileAsTheyWere) {
    auto store = open();
    ASSERT_TRUE(store);
    auto office = store->Save(agentProfile("Office"));
    ASSERT_TRUE(office);
    const auto before = store->List();
    const std::string content = readFile(path);

    {
        FileSizeLimit limit(content.size() + 16);  // room for the same content, not for a bigger one
        auto added = store->Save(agentProfile("Lab"));
        EXPECT_FALSE(added);
        Profile renamed = *office;
        // This name is 42 bytes against 6, so the file would grow by 36 bytes and pass the 16
        // spare ones. It stays below the limit of 80, so Validate is not what refuses it.
        renamed.name = "Office with a much longer name than before";
        EXPECT_FALSE(store->Save(renamed));
    }
    // Memory may change only once the write has succeeded. If the new list were stored first,
    // "Lab" or the longer name would show up here although the disk never got it.
    EXPECT_EQ(store->List(), before);
    EXPECT_EQ(store->Get(office->id)->name, "Office");
    EXPECT_EQ(readFile(path), content);

    // A folder where the file should be: every write fails, also one that shrinks the file.
    fs::rename(path, root / "moved-away");
    // The child makes the folder non-empty, so it can be neither replaced by renaming a file over
    // it nor removed by a plain remove.
    fs::create_directories(path / "inside");
    EXPECT_FALSE(store->Delete(office->id));
    EXPECT_EQ(store->List(), before);

    fs::remove_all(path);
    fs::rename(root / "moved-away", path);
    // The same store must work again once the obstacle is gone, so a failed write may not leave it
    // in a state that blocks later ones.
    ASSERT_TRUE(store->Delete(office->id));
    EXPECT_TRUE(store->List().empty());
    EXPECT_EQ(readFile(path), "{\n  \"profiles\": []\n}\n");
    // Also covers the failed attempts above: none of them may leave a partial file behind.
    EXPECT_EQ(names(dir), (std::set<std::string>{"ssh-profiles.json", "ssh-profiles.json.bak"}));
}

TEST_F(StoreTest, ConcurrentSavesAllReachTheFile) {
    auto store = open();
    ASSERT_TRUE(store);
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread appends only to its own inner vector, so the
    // test needs no lock here.
    std::vector<std::vector<std::string>> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop goes on changing it. The other captures can be
        // references, since the threads are joined before these locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto saved = store->Save(agentProfile("t" + std::to_string(t) + "-" + std::to_string(i)));
                if (!saved) {
                    // A fatal assertion would return from this lambda only and end the thread's
                    // remaining saves; this records the failure and carries on.
                    ADD_FAILURE() << saved.error().text();
                    continue;
                }
                ids[t].push_back(saved->id);
                // Every other save is followed by an update of the same profile.
                if (i % 2 == 0) {
                    // The copy keeps its id, so this save replaces the entry and the total count
                    // does not grow.
                    Profile changed = *saved;
                    changed.keepaliveSec = 60;
                    if (auto again = store->Save(changed); !again) ADD_FAILURE() << again.error().text();
                }
                (void)store->List();
            }
        });
    }
    for (auto& th : threads) th.join();

    // Reads the file afresh, so a save that one thread overwrote with an older list would be
    // missing here even if the first store still listed it.
    auto reopened = profiles::Open(path);
    ASSERT_TRUE(reopened) << reopened.error().text();
    const auto list = (*reopened)->List();
    EXPECT_EQ(list, store->List());
    // 4 threads with 15 new profiles each make 60; the updates add none.
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> unique;
    for (const auto& p : list) unique.insert(p.id);
    EXPECT_EQ(unique.size(), list.size());
    for (int t = 0; t < kThreads; ++t) {
        // Checked before indexing below, because a failed save would have left this vector short.
        ASSERT_EQ(ids[t].size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            auto p = (*reopened)->Get(ids[t][i]);
            ASSERT_TRUE(p);
            // Even values of i were saved twice and end with 60; odd ones keep the default of 30.
            // A 30 at an even index would mean a lost update.
            EXPECT_EQ(p->keepaliveSec, i % 2 == 0 ? 60 : 30);
        }
    }
    EXPECT_EQ(names(dir), (std::set<std::string>{"ssh-profiles.json", "ssh-profiles.json.bak"}));
}

TEST(Profile, JumpHostFieldsAreCheckedOnlyWithAJumpHost) {
    struct Case {
        std::string label;
        std::function<void(Profile&)> change;
        std::string want;  // empty: valid
    };
    // Fills in a complete, valid jump host. The cases that break a field call it first and then
    // change what they test, so the message can come only from that change.
    auto jump = [](Profile& p) {
        p.jumpHost = "gate.example";
        p.jumpPort = 2222;
        p.jumpUsername = "bob";
        p.jumpAuthMethod = "password";
    };
    // ApplyDefaults ran before the change and does not run again, so port 0 reaches Validate as it
    // is and is refused. The stray case passes even with an unknown method, because without a jump
    // host these fields are not looked at.
    const std::vector<Case> cases = {
        {"no jump host, stray jump fields", [](Profile& p) { p.jumpUsername = "bob"; p.jumpAuthMethod = "bad"; }, ""},
        {"complete", jump, ""},
        {"host with a pattern character", [&](Profile& p) { jump(p); p.jumpHost = "gate*"; },
         "enter the jump host's hostname or IP address"},
        {"port 0", [&](Profile& p) { jump(p); p.jumpPort = 0; }, "jump host port must be between 1 and 65535"},
        {"port 65536", [&](Profile& p) { jump(p); p.jumpPort = 65536; }, "jump host port must be between 1 and 65535"},
        {"user blank", [&](Profile& p) { jump(p); p.jumpUsername = ""; }, "enter the jump host's username"},
        {"user with space", [&](Profile& p) { jump(p); p.jumpUsername = "b ob"; }, "enter the jump host's username"},
        {"unknown method", [&](Profile& p) { jump(p); p.jumpAuthMethod = "kerberos"; },
         "choose an SSH key, SSH password, or SSH agent for the jump host"},
        {"key without path", [&](Profile& p) { jump(p); p.jumpAuthMethod = "privatekey"; },
         "choose the jump host's private key file"},
        {"key path with line break", [&](Profile& p) { jump(p); p.jumpAuthMethod = "privatekey"; p.jumpPrivateKeyPath = "/k\nx"; },
         "the jump host's private key path is invalid"},
        {"agent", [&](Profile& p) { jump(p); p.jumpAuthMethod = "agent"; }, ""},
    };
    for (const auto& c : cases) {
        Profile p = validProfile();
        c.change(p);
        auto st = profiles::Validate(p);
        if (c.want.empty()) {
            EXPECT_TRUE(st) << c.label << ": " << st.error().text();
        } else {
            ASSERT_FALSE(st) << c.label;
            EXPECT_EQ(st.error().text(), c.want) << c.label;
        }
    }

    // Defaults give a jump host port 22; normalising a profile without a jump host clears the rest.
    Profile p = agentProfile("Office");
    p.jumpHost = " gate.example ";
    p.jumpUsername = " bob ";
    p.jumpAuthMethod = "agent";
    p.jumpPrivateKeyPath = "/dropped";
    // Normalising first lets the defaults work on trimmed values. It also drops the key path,
    // because the method is "agent".
    profiles::normalize(p);
    profiles::ApplyDefaults(p);
    EXPECT_EQ(p.jumpHost, "gate.example");
    EXPECT_EQ(p.jumpUsername, "bob");
    EXPECT_EQ(p.jumpPort, 22);
    EXPECT_EQ(p.jumpPrivateKeyPath, "");
    // A host of spaces alone counts as no jump host, so the port that was 22 goes back to 0 along
    // with the other jump fields.
    p.jumpHost = "  ";
    profiles::normalize(p);
    EXPECT_EQ(p.jumpPort, 0);
    EXPECT_EQ(p.jumpUsername, "");
    EXPECT_EQ(p.jumpAuthMethod, "");
}

TEST_F(StoreTest, JumpFieldsAreExtraKeysThatOlderFilesDoNotNeed) {
    // A file written before jump hosts existed opens and is written back byte for byte.
    const std::string older = "{\n"
                              "  \"profiles\": [\n"
                              "    {\n"
                              "      \"id\": \"0123456789abcdef0123456789abcdef\",\n"
                              "      \"name\": \"Office\",\n"
                              "      \"sshHost\": \"bastion.example\",\n"
                              "      \"sshPort\": 22,\n"
                              "      \"username\": \"ada\",\n"
                              "      \"authMethod\": \"agent\",\n"
                              "      \"remoteHost\": \"127.0.0.1\",\n"
                              "      \"remotePort\": 8080,\n"
                              "      \"localPort\": 18080,\n"
                              "      \"connectTimeoutSec\": 20,\n"
                              "      \"keepaliveSec\": 30,\n"
                              "      \"maxReconnects\": 5\n"
                              "    }\n"
                              "  ]\n"
                              "}\n";
    seed(older);
    auto store = open();
    ASSERT_TRUE(store);
    auto office = store->Get("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(office);
    EXPECT_FALSE(office->hasJump());
    // Saving the profile unchanged still passes through defaults and writing, so an empty jump key
    // or a default jump port added on the way would break the comparison below.
    ASSERT_TRUE(store->Save(*office));
    EXPECT_EQ(readFile(path), older);

    // Jump fields go after the others and come back from a new store unchanged.
    Profile viaGate = *office;
    // The jump port is left at zero, so the 22 expected in the file must come from the defaults
    // applied by Save.
    viaGate.jumpHost = "gate.example";
    viaGate.jumpUsername = "bob";
    viaGate.jumpAuthMethod = "privatekey";
    viaGate.jumpPrivateKeyPath = "/home/ada/.ssh/gate";
    auto saved = store->Save(viaGate);
    ASSERT_TRUE(saved) << saved.error().text();
    const std::string text = readFile(path);
    // Starting at the maxReconnects line pins the position of the jump keys, and the missing comma
    // after the last one shows that nothing follows it.
    EXPECT_NE(text.find("      \"maxReconnects\": 5,\n"
                        "      \"jumpHost\": \"gate.example\",\n"
                        "      \"jumpPort\": 22,\n"
                        "      \"jumpUsername\": \"bob\",\n"
                        "      \"jumpAuthMethod\": \"privatekey\",\n"
                        "      \"jumpPrivateKeyPath\": \"/home/ada/.ssh/gate\"\n"),
              std::string::npos)
        << text;
    auto again = profiles::Open(path);
    ASSERT_TRUE(again) << again.error().text();
    auto reread = (*again)->Get(saved->id);
    ASSERT_TRUE(reread);
    // Open removes keys that look like secrets, so this also shows that a path to a key file is
    // not mistaken for one.
    EXPECT_EQ(*reread, *saved);

    // Saving an unrelated profile keeps them; dropping the jump host drops every jump key.
    ASSERT_TRUE((*again)->Save(agentProfile("Lab")));
    EXPECT_NE(readFile(path).find("\"jumpPrivateKeyPath\": \"/home/ada/.ssh/gate\""), std::string::npos);
    Profile direct = *reread;
    // Only the host is cleared; the port, user, method and key path are still set in `direct`, so
    // Save has to clear them itself.
    direct.jumpHost.clear();
    ASSERT_TRUE((*again)->Save(direct));
    // No name or value in this file contains "jump", so the search finds nothing but leftover
    // keys.
    EXPECT_EQ(readFile(path).find("jump"), std::string::npos);
}
