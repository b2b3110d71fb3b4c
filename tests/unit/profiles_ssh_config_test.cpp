// Reading ~/.ssh/config into profile candidates: option lookup as ssh does it, ProxyJump of one
// hop, Include on real files, and what is left out.

#include "profiles/ssh_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files.h"

namespace orvanta::profiles {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::readFile;
using orvanta::testing::writeFile;

using Strings = std::vector<std::string>;

// Each case parses text alone, with no files involved. The order of hosts, skipped patterns and
// notes is part of what is compared.
TEST(SSHConfig, HostsAsSshWouldSeeThem) {
    // Skipped and notes default to empty, so a case that leaves them out asserts that the parser
    // reported none. Likewise, a field left out of a wanted host must hold its ConfigHost default.
    struct Case {
        std::string label;
        std::string text;
        std::vector<ConfigHost> want;
        Strings skipped = {};
        Strings notes = {};
    };
    // In the wildcard case, app.internal matches *.internal first and gets port 2200, so its own
    // later Port 22 is ignored. The negated pattern keeps skip.internal out of that block, so it
    // takes Port 22 from its own block and user nobody from Host *. In the import problems,
    // chained jumps to mid, which itself jumps to top, making two hops, while mid alone has one
    // and stays importable. Repeated options count once: the first IdentityFile is kept, and
    // ForwardAgent is listed a single time.
    const std::vector<Case> cases = {
        {"plain entry, ~ and %d expanded, other options named once",
         "# work\n"
         "Host db\n"
         "  HostName db.example.com\n"
         "  User ada\n"
         "  Port 2222\n"
         "  IdentityFile ~/.ssh/id_db\n"
         "  IdentityFile %d/.ssh/second\n"
         "  ForwardAgent yes\n"
         "  serveraliveinterval 30\n"
         "  ForwardAgent no\n",
         {{.alias = "db", .hostName = "db.example.com", .port = 2222, .user = "ada", .identityFile = "/home/ada/.ssh/id_db",
           .unsupported = {"ForwardAgent", "serveraliveinterval"}}}},
        {"key=value, quotes, CRLF, %h in HostName, several names on one line",
         "Host=web \"web two\"\r\n\tHostName = %h.example.org\r\n\tIdentityFile \"/keys/my key\"\r\n",
         {{.alias = "web", .hostName = "web.example.org", .identityFile = "/keys/my key"},
          {.alias = "web two", .hostName = "web two.example.org", .identityFile = "/keys/my key"}}},
        {"wildcards are not entries, but their settings apply; the first value wins",
         "Host *.internal !skip.internal\n  User ops\n  Port 2200\n"
         "Host app.internal skip.internal\n  Port 22\n"
         "Host *\n  User nobody\n  Compression yes\n",
         {{.alias = "app.internal", .hostName = "app.internal", .port = 2200, .user = "ops", .unsupported = {"Compression"}},
          {.alias = "skip.internal", .hostName = "skip.internal", .port = 22, .user = "nobody", .unsupported = {"Compression"}}},
         {"*.internal", "!skip.internal", "*"}},
        {"options before any Host apply to every host",
         "User early\nHost a\n  User late\n",
         {{.alias = "a", .hostName = "a", .user = "early"}}},
        {"ProxyJump through another entry takes its name, user, port and key",
         "Host inner\n  HostName 10.0.0.5\n  ProxyJump bastion\n"
         "Host bastion\n  HostName gate.example.com\n  User jim\n  Port 2022\n  IdentityFile /k/gate\n",
         {{.alias = "inner", .hostName = "10.0.0.5", .jumpHost = "gate.example.com", .jumpPort = 2022, .jumpUser = "jim",
           .jumpIdentityFile = "/k/gate"},
          {.alias = "bastion", .hostName = "gate.example.com", .port = 2022, .user = "jim", .identityFile = "/k/gate"}}},
        {"ProxyJump spelled out: user, port, ssh:// and a bracketed IPv6 address",
         "Host a\n  ProxyJump eve@gw.example:2201\n"
         "Host b\n  ProxyJump ssh://gw.example\n"
         "Host c\n  ProxyJump [fd00::1]:2202\n"
         "Host d\n  ProxyJump none\n",
         {{.alias = "a", .hostName = "a", .jumpHost = "gw.example", .jumpPort = 2201, .jumpUser = "eve"},
          {.alias = "b", .hostName = "b", .jumpHost = "gw.example"},
          {.alias = "c", .hostName = "c", .jumpHost = "fd00::1", .jumpPort = 2202},
          {.alias = "d", .hostName = "d"}}},
        {"what cannot be imported says why",
         "Host two-hops\n  ProxyJump one,two\n"
         "Host chained\n  ProxyJump mid\n"
         "Host mid\n  ProxyJump top\n"
         "Host badport\n  Port ssh\n"
         "Host badjump\n  ProxyJump gw:99999\n",
         {{.alias = "two-hops", .hostName = "two-hops", .problem = "ProxyJump through more than one jump host is not supported"},
          {.alias = "chained", .hostName = "chained", .problem = "ProxyJump through more than one jump host is not supported"},
          {.alias = "mid", .hostName = "mid", .jumpHost = "top"},
          {.alias = "badport", .hostName = "badport", .problem = "Port \"ssh\" is not a port number"},
          {.alias = "badjump", .hostName = "badjump", .jumpHost = "gw", .problem = "ProxyJump \"gw:99999\" has no valid port"}}},
        {"Match blocks are noted and never apply; Include without a reader is noted",
         "Host a\n  User one\nMatch host a\n  User two\n  Port 1\nInclude extra.conf\n",
         {{.alias = "a", .hostName = "a", .user = "one"}},
         {},
         {"Match blocks are not read", "Include extra.conf was not followed"}},
        {"nothing but comments and blanks", "\n   \n# Host nope\n\t# x\n", {}},
    };
    for (const auto& c : cases) {
        // The home folder is passed in rather than read from the environment, so ~/.ssh/id_db
        // gives /home/ada/.ssh/id_db on any machine. No include reader is given, which is why the
        // Include case expects a note.
        ConfigImport got = ParseSSHConfig(c.text, "/home/ada");
        // Comparing JSON dumps covers the fields the serializer writes, and the indent puts each
        // on its own line, so a mismatch is easy to read.
        EXPECT_EQ(nlohmann::json(got.hosts).dump(1), nlohmann::json(c.want).dump(1)) << c.label;
        EXPECT_EQ(got.skipped, c.skipped) << c.label;
        EXPECT_EQ(got.notes, c.notes) << c.label;
    }
}

// A pattern must cover the whole name, and letter case does not matter.
TEST(SSHConfig, MatchHostPattern) {
    struct Case {
        std::string pattern, name;
        bool want;
    };
    // The name example.com fails *.example.com because the dot must be present, and db? needs
    // exactly one character after db. For a*b*c against aXbYbZc, the second star can take YbZ and
    // leave the final c; aXbYbZ has no c to end on.
    for (const Case& c : std::vector<Case>{{"*", "anything", true},
                                          {"*.example.com", "db.example.com", true},
                                          {"*.example.com", "example.com", false},
                                          {"db?", "db1", true},
                                          {"db?", "db", false},
                                          {"DB*", "db-eu", true},
                                          {"a*b*c", "aXbYbZc", true},
                                          {"a*b*c", "aXbYbZ", false},
                                          {"", "", true}}) {
        EXPECT_EQ(MatchHostPattern(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
    }
}

// Uses real files because relative paths, wildcards and nesting in Include depend on the folder
// layout.
TEST(SSHConfig, ReadFollowsIncludesOnRealFilesAndChangesNothing) {
    orvanta::testing::TempDir home("ssh-config-test");
    const fs::path ssh = home.path() / ".ssh";
    fs::create_directories(ssh / "conf.d");
    const std::string main = "Include conf.d/*.conf\n"
                             "Host top\n  HostName top.example\n  Include inner.conf\n  User after-include\n"
                             "Include " + (home.path() / "absolute.conf").string() + " missing/*.conf\n";
    writeFile(ssh / "config", main);
    // Written before a.conf on purpose for the check: the expected hosts list from-a first, so
    // matches are read in name order, not creation order.
    writeFile(ssh / "conf.d" / "b.conf", "Host from-b\n  User b\n");
    writeFile(ssh / "conf.d" / "a.conf", "Host from-a\n  ProxyJump top\n");
    writeFile(ssh / "conf.d" / "ignored.txt", "Host not-read\n");
    writeFile(ssh / "inner.conf", "Port 2201\n");  // inside the Host top block
    writeFile(home.path() / "absolute.conf", "Host abs\n  IdentityFile ~/.ssh/abs\n");
    // Taken after the last write to config and before the read, so a later difference can only
    // come from the reading.
    const auto before = fs::last_write_time(ssh / "config");

    auto got = ReadSSHConfig(ssh / "config", home.path());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->path, (ssh / "config").string());
    // from-a jumps through top, which is defined after the Include that brings in from-a. The jump
    // can therefore be resolved only once everything is read, and it picks up port 2201 from
    // inner.conf and the user set after that Include.
    std::vector<ConfigHost> want = {
        {.alias = "from-a", .hostName = "from-a", .jumpHost = "top.example", .jumpPort = 2201, .jumpUser = "after-include"},
        {.alias = "from-b", .hostName = "from-b", .user = "b"},
        {.alias = "top", .hostName = "top.example", .port = 2201, .user = "after-include"},
        {.alias = "abs", .hostName = "abs", .identityFile = (ssh / "abs").string()},
    };
    EXPECT_EQ(nlohmann::json(got->hosts).dump(1), nlohmann::json(want).dump(1));
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(got->notes.empty()) << got->notes.front();
    EXPECT_EQ(readFile(ssh / "config"), main);
    // The content check alone would miss a rewrite with identical bytes; the modification time
    // catches it.
    EXPECT_EQ(fs::last_write_time(ssh / "config"), before);

    // A file that includes itself stops at the depth limit with a note.
    writeFile(ssh / "loop", "Host looped\nInclude loop\n");
    auto loop = ReadSSHConfig(ssh / "loop", home.path());
    ASSERT_TRUE(loop) << loop.error().text();
    // Every nested pass meets Host looped again, yet it must be listed once, and the depth limit
    // must add a single note.
    ASSERT_EQ(loop->hosts.size(), 1u);
    EXPECT_EQ(loop->notes, Strings{"Include loop nests too deeply and was not followed"});

    auto missing = ReadSSHConfig(ssh / "nope", home.path());
    // A missing top-level file is an error naming the path, unlike an Include pattern without
    // matches, which is passed over.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "no SSH configuration file at " + (ssh / "nope").string());
}

// The second argument of ProfileFromConfig is the user name to fall back on when the entry names
// none.
TEST(SSHConfig, ProfilesFromEntries) {
    // This entry has no user, port or key of its own, so the checks below show the fallbacks: ada,
    // port 22 and the agent.
    ConfigHost inner{.alias = "inner", .hostName = "10.0.0.5", .jumpHost = "gate.example.com", .jumpPort = 2022,
                     .jumpIdentityFile = "/k/gate"};
    Profile p = ProfileFromConfig(inner, "ada");
    EXPECT_EQ(p.name, "inner");
    EXPECT_EQ(p.sshHost, "10.0.0.5");
    EXPECT_EQ(p.sshPort, 22);
    EXPECT_EQ(p.username, "ada");
    EXPECT_EQ(p.authMethod, "agent");
    EXPECT_EQ(p.jumpHost, "gate.example.com");
    EXPECT_EQ(p.jumpPort, 2022);
    // The jump host gets the fallback user as well, since the entry has no jumpUser.
    EXPECT_EQ(p.jumpUsername, "ada");
    // Each hop chooses its method from its own key: the jump has one and uses privatekey, while
    // the target has none and uses the agent.
    EXPECT_EQ(p.jumpAuthMethod, "privatekey");
    EXPECT_EQ(p.jumpPrivateKeyPath, "/k/gate");
    // A converted profile must pass validation as it is. The second Validate call runs only on
    // failure, when there is an error to print.
    EXPECT_TRUE(Validate(p)) << Validate(p).error().text();

    Profile direct = ProfileFromConfig({.alias = "db", .hostName = "db.example.com", .port = 2222, .user = "bob",
                                        .identityFile = "/k/db"},
                                       "ada");
    // The user in the entry wins over the fallback ada.
    EXPECT_EQ(direct.username, "bob");
    EXPECT_EQ(direct.authMethod, "privatekey");
    EXPECT_EQ(direct.privateKeyPath, "/k/db");
    EXPECT_FALSE(direct.hasJump());
    // Without a jump host the jump port stays 0 rather than becoming 22, and Validate must accept
    // that.
    EXPECT_EQ(direct.jumpPort, 0);
    EXPECT_TRUE(Validate(direct)) << Validate(direct).error().text();
}

}  // namespace
}  // namespace orvanta::profiles
