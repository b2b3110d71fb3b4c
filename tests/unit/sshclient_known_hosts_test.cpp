// The known_hosts reader and checker, against keys, certificates and files made by OpenSSH's
// own ssh-keygen.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sshd.h"
#include "test_files.h"

#include "sshclient/address.h"
#include "sshclient/known_hosts.h"

namespace orvanta::sshclient {
namespace {

namespace fs = std::filesystem;
using Outcome = KnownHostsVerdict::Outcome;
using ::testing::HasSubstr;

// Runs an OpenSSH tool to its end; status and its standard output and error.
const auto run = [](const std::vector<std::string>& args) { return orvanta::testing::runProgram(args); };

using orvanta::testing::TempDir;

const auto readText = [](const fs::path& p) { return orvanta::testing::readFile(p); };

PublicKey pubKey(const fs::path& pub) {
    auto k = parseAuthorizedKey(readText(pub));
    EXPECT_TRUE(k.has_value()) << pub << ": " << (k ? "" : k.error().text());
    return k.value_or(PublicKey{});
}

// Keys made once for the whole suite: key generation (RSA above all) is slow.
class KnownHostsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = std::make_unique<TempDir>("orvanta-kh");
        dir_ = tmp_->path();
        for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"ed", {"-t", "ed25519"}},
                 {"ed2", {"-t", "ed25519"}},
                 {"ec256", {"-t", "ecdsa", "-b", "256"}},
                 {"ec384", {"-t", "ecdsa", "-b", "384"}},
                 {"ec521", {"-t", "ecdsa", "-b", "521"}},
                 {"rsa", {"-t", "rsa", "-b", "2048"}},
                 {"ca", {"-t", "ed25519"}},
                 {"rsaca", {"-t", "rsa", "-b", "2048"}},
                 {"ecca", {"-t", "ecdsa", "-b", "384"}},
             }) {
            std::vector<std::string> cmd{"ssh-keygen", "-q", "-N", "", "-C", name, "-f", (dir_ / name).string()};
            cmd.insert(cmd.end(), args.begin(), args.end());
            auto r = run(cmd);
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }
    static void TearDownTestSuite() { tmp_.reset(); }

    static PublicKey key(const std::string& name) { return pubKey(dir_ / (name + ".pub")); }
    static std::string pubLine(const std::string& name) {
        std::string s = readText(dir_ / (name + ".pub"));
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    // Signs `name`.pub with `ca` and returns the certificate.
    static PublicKey certify(const std::string& name, const std::string& ca, std::vector<std::string> extra) {
        fs::path src = dir_ / (name + ".pub");
        fs::path copy = dir_ / (name + "-" + ca + "-" + std::to_string(counter_++) + ".pub");
        fs::copy_file(src, copy, fs::copy_options::overwrite_existing);
        std::vector<std::string> cmd{"ssh-keygen", "-q", "-s", (dir_ / ca).string(), "-I", "test-id"};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        cmd.push_back(copy.string());
        auto r = run(cmd);
        EXPECT_EQ(r.status, 0) << r.output;
        fs::path cert = copy;
        cert.replace_extension("");
        return pubKey(cert.string() + "-cert.pub");
    }

    static inline std::unique_ptr<TempDir> tmp_;
    static inline fs::path dir_;
    static inline int counter_ = 0;
};

TEST(HostAddressTest, KnownHostsForm) {
    struct Case {
        std::string host;
        int port;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {"example", 22, "example"},
             {"example", 2222, "[example]:2222"},
             {"example", 0, "example"},
             {"example", -5, "example"},
             {"::1", 0, "::1"},
             {"::1", 2200, "[::1]:2200"},
             {"Example.COM", 22, "example.com"},
             {"10.0.0.1", 2022, "[10.0.0.1]:2022"},
         }) {
        EXPECT_EQ(HostAddress(c.host, c.port), c.want) << c.host << " " << c.port;
    }
    for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
             {"example:22", "example"},
             {"[example]:22", "example"},
             {"[example]:2222", "[example]:2222"},
             {"example", "example"},
             {"::1", "::1"},
             {"[::1]", "::1"},
             {"[::1]:22", "::1"},
         }) {
        EXPECT_EQ(normalizeAddress(in), want) << in;
    }
}

TEST(WildcardMatchTest, Cases) {
    struct Case {
        std::string pattern, text;
        bool want;
    };
    for (const auto& c : std::vector<Case>{
             {"", "", true},
             {"", "a", false},
             {"*", "", false},
             {"*", "anything", true},
             {"a*", "a", false},  // a trailing star needs a character
             {"a*", "ab", true},
             {"a*b", "ab", true},  // a star in the middle may match nothing
             {"a*b", "axxb", true},
             {"a*b", "axxc", false},
             {"a?c", "abc", true},
             {"a?c", "ac", false},
             {"*.example.com", "db.example.com", true},
             {"*.example.com", "example.com", false},
             {"a*b*c", "abbbc", true},
             {"a*b*", "ab", false},
             {"Host", "host", false},  // byte-wise; callers lower-case both sides
         }) {
        EXPECT_EQ(wildcardMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
    }
}

TEST(HostPatternTest, Cases) {
    const std::vector<std::uint8_t> salt(20, 7);
    const std::string hashed22 = hashKnownHost("db.example.com", "22", salt);
    const std::string hashed2222 = hashKnownHost("db.example.com", "2222", salt);
    struct Case {
        std::string hosts, host, port;
        bool want;
    };
    for (const auto& c : std::vector<Case>{
             {"*.example.com,!secret.example.com", "db.example.com", "22", true},
             {"*.example.com,!secret.example.com", "secret.example.com", "22", false},
             {"!secret.example.com,*.example.com", "secret.example.com", "22", false},
             {"!secret.example.com", "other.example.com", "22", false},  // negation alone never matches
             {"[db.example.com]:2222", "db.example.com", "2222", true},
             {"[db.example.com]:2222", "db.example.com", "22", false},
             {"db.example.com", "db.example.com", "2222", false},  // no port means 22 only
             {"db.example.com", "db.example.com", "22", true},
             {"[*.example.com]:2222", "db.example.com", "2222", true},
             {"DB.Example.com", "db.example.com", "22", true},
             {"db.example.com", "DB.EXAMPLE.COM", "22", true},
             {"a, ,b", "b", "22", true},
             {"!,a", "a", "22", true},  // a lone "!" is skipped
             {"[::1]:2200", "::1", "2200", true},
             {"::1", "::1", "22", true},
             {hashed22, "db.example.com", "22", true},
             {hashed22, "DB.example.com", "22", true},
             {hashed22, "db.example.com", "2222", false},
             {hashed2222, "db.example.com", "2222", true},
             {"other," + hashed22, "db.example.com", "22", true},
             {"!" + hashed22 + ",*.example.com", "db.example.com", "22", false},
             {"|1|bad|base64!", "db.example.com", "22", false},
             {"|2|" + hashed22.substr(3), "db.example.com", "22", false},
         }) {
        EXPECT_EQ(hostPatternMatches(c.hosts, c.host, c.port), c.want)
            << c.hosts << " vs " << c.host << ":" << c.port;
    }
}

TEST_F(KnownHostsTest, PublicKeysFromSshKeygenParseWithOpenSSHFingerprints) {
    for (const std::string name : {"ed", "ec256", "ec384", "ec521", "rsa"}) {
        PublicKey k = key(name);
        auto r = run({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir_ / (name + ".pub")).string()});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_THAT(r.output, HasSubstr(" " + fingerprintSHA256(k) + " ")) << name;
        // Round trip through the line we write.
        auto again = parseKnownHostLine(knownHostLine("host", k));
        ASSERT_TRUE(again.has_value()) << name;
        EXPECT_EQ(again->key, k);
    }
}

TEST_F(KnownHostsTest, MalformedKeyBlobsAreRefused) {
    PublicKey ed = key("ed");
    Bytes truncated(ed.blob.begin(), ed.blob.end() - 1);
    Bytes trailing = ed.blob;
    trailing.push_back(0);
    Bytes unknown{0, 0, 0, 7, 's', 's', 'h', '-', 'f', 'o', 'o', 0, 0, 0, 0};
    for (const auto& blob : {truncated, trailing, unknown, Bytes{}, Bytes{0xff, 0xff, 0xff, 0xff}}) {
        EXPECT_FALSE(parsePublicKey(blob).has_value());
    }
    // Certificates are checked field by field too.
    PublicKey cert = certify("ed", "ca", {"-h", "-n", "db.example.com"});
    ASSERT_TRUE(parsePublicKey(cert.blob).has_value());
    Bytes cut(cert.blob.begin(), cert.blob.end() - 10);
    EXPECT_FALSE(parsePublicKey(cut).has_value());
}

TEST_F(KnownHostsTest, LineParsing) {
    const std::string ed = pubLine("ed");  // "ssh-ed25519 AAAA... ed"
    const std::string edB64 = ed.substr(ed.find(' ') + 1, ed.rfind(' ') - ed.find(' ') - 1);
    struct Case {
        std::string line;
        bool entry;
        std::string marker, hosts;
    };
    for (const auto& c : std::vector<Case>{
             {"", false, "", ""},
             {"   \t ", false, "", ""},
             {"# host " + ed, false, "", ""},
             {"host " + ed, true, "", "host"},
             {"  host,other\t" + ed + " trailing comment  ", true, "", "host,other"},
             {"@cert-authority *.example.com " + ed, true, "@cert-authority", "*.example.com"},
             {"@revoked * " + ed, true, "@revoked", "*"},
             {"@unknown host " + ed, false, "", ""},
             {"@revoked @cert-authority " + ed, false, "", ""},
             {"host ssh-rsa " + edB64, false, "", ""},  // type field differs from the key
             {"host ssh-ed25519 not*base64", false, "", ""},
             {"host ssh-ed25519", false, "", ""},
             {"host", false, "", ""},
             {"host ssh-ed25519 " + edB64.substr(0, edB64.size() - 8), false, "", ""},
         }) {
        auto got = parseKnownHostLine(c.line);
        ASSERT_EQ(got.has_value(), c.entry) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->marker, c.marker) << c.line;
        EXPECT_EQ(got->hosts, c.hosts) << c.line;
        EXPECT_EQ(got->key, key("ed")) << c.line;
    }
}

TEST_F(KnownHostsTest, CheckerOutcomes) {
    KnownHosts db;
    db.add("own", "# comment\nthis line is not parseable\n" + std::string("db.example.com ") + pubLine("ed") + "\n");
    db.add("user", "[db.example.com]:2222 " + pubLine("ec256") + "\n*.example.com " + pubLine("rsa") +
                       "\n@revoked * " + pubLine("ed2") + "\n");

    auto accepted = db.check("db.example.com:22", key("ed"));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->outcome, Outcome::Accepted);
    EXPECT_EQ(db.check("DB.Example.COM:22", key("ed"))->outcome, Outcome::Accepted);
    EXPECT_EQ(db.check("db.example.com:22", key("rsa"))->outcome, Outcome::Accepted);  // via the wildcard
    EXPECT_EQ(db.check("[db.example.com]:2222", key("ec256"))->outcome, Outcome::Accepted);

    // Port 2222 knows only the ECDSA key (the wildcard and the plain name are port 22 only).
    auto mismatch = db.check("[db.example.com]:2222", key("ed"));
    ASSERT_TRUE(mismatch.has_value());
    EXPECT_EQ(mismatch->outcome, Outcome::Mismatch);
    ASSERT_EQ(mismatch->known.size(), 1u);
    EXPECT_EQ(mismatch->known[0].key, key("ec256"));
    EXPECT_EQ(mismatch->known[0].file, "user");

    // Keys of all matching lines, in file and line order.
    auto changed = db.check("db.example.com:22", key("ec384"));
    ASSERT_EQ(changed->known.size(), 2u);
    EXPECT_EQ(changed->known[0].file, "own");
    EXPECT_EQ(changed->known[1].key, key("rsa"));

    auto unknown = db.check("elsewhere.org:22", key("ed"));
    EXPECT_EQ(unknown->outcome, Outcome::Mismatch);
    EXPECT_TRUE(unknown->known.empty());

    // A revoked key is refused for every host, known or not.
    EXPECT_EQ(db.check("db.example.com:22", key("ed2"))->outcome, Outcome::Revoked);
    EXPECT_EQ(db.check("elsewhere.org:22", key("ed2"))->outcome, Outcome::Revoked);

    EXPECT_FALSE(db.check("no-port", key("ed")).has_value());
}

TEST_F(KnownHostsTest, HashedFileFromSshKeygen) {
    fs::path file = dir_ / "hashed_known_hosts";
    {
        std::ofstream out(file);
        out << "db.example.com " << pubLine("ed") << "\n"
            << "[db.example.com]:2222 " << pubLine("ec256") << "\n";
    }
    auto r = run({"ssh-keygen", "-H", "-f", file.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(readText(file).find("db.example.com"), std::string::npos);

    auto db = KnownHosts::load({file.string()});
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(db->check("db.example.com:22", key("ed"))->outcome, Outcome::Accepted);
    EXPECT_EQ(db->check("[db.example.com]:2222", key("ec256"))->outcome, Outcome::Accepted);
    EXPECT_EQ(db->check("[db.example.com]:2222", key("ed"))->known.size(), 1u);
    EXPECT_TRUE(db->check("other.example.com:22", key("ed"))->known.empty());

    // And ssh-keygen finds names we hash ourselves.
    fs::path ours = dir_ / "our_hashed";
    {
        std::ofstream out(ours);
        out << hashKnownHost("db.example.com", "2200", Bytes(20, 42)) << " " << pubLine("ed") << "\n";
    }
    r = run({"ssh-keygen", "-F", "[db.example.com]:2200", "-f", ours.string()});
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(KnownHostsTest, LoadFailsOnAnUnreadableFile) {
    auto db = KnownHosts::load({(dir_ / "missing").string()});
    ASSERT_FALSE(db.has_value());
    EXPECT_THAT(db.error().text(), HasSubstr("missing"));
}

TEST_F(KnownHostsTest, HostCertificates) {
    const std::string authority = "@cert-authority *.example.com,!bad.example.com " + pubLine("ca") + "\n";
    KnownHosts db;
    db.add("own", authority);

    PublicKey good = certify("ed", "ca", {"-h", "-n", "db.example.com,bad.example.com"});
    auto v = db.check("db.example.com:22", good);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(v->outcome, Outcome::Accepted);

    // RSA and ECDSA authorities sign too; any principal list-less certificate is for every host.
    KnownHosts others;
    others.add("own", "@cert-authority * " + pubLine("rsaca") + "\n@cert-authority * " + pubLine("ecca") + "\n");
    EXPECT_EQ(others.check("db.example.com:22", certify("ec256", "rsaca", {"-h", "-n", "db.example.com"}))->outcome,
              Outcome::Accepted);
    EXPECT_EQ(others.check("any.host:22", certify("rsa", "ecca", {"-h"}))->outcome, Outcome::Accepted);

    // A trusted authority's certificate that is wrong in any way is refused outright.
    struct Bad {
        PublicKey cert;
        std::string host, why;
    };
    for (const auto& b : std::vector<Bad>{
             {certify("ed", "ca", {"-h", "-n", "web.example.com"}), "db.example.com", "not valid for"},
             {certify("ed", "ca", {"-h", "-n", "db.example.com", "-V", "20000101:20010101"}), "db.example.com",
              "expired"},
             {certify("ed", "ca", {"-h", "-n", "db.example.com", "-V", "+1000w:+1001w"}), "db.example.com",
              "not yet valid"},
             {certify("ed", "ca", {"-n", "db.example.com"}), "db.example.com", "not a host certificate"},
         }) {
        auto got = db.check(b.host + ":22", b.cert);
        ASSERT_FALSE(got.has_value()) << b.why;
        EXPECT_THAT(got.error().text(), HasSubstr(b.why));
    }

    // A forged signature: flip one byte inside the signature.
    PublicKey forged = good;
    forged.blob[forged.blob.size() - 5] ^= 0x01;
    auto f = db.check("db.example.com:22", forged);
    ASSERT_FALSE(f.has_value());
    EXPECT_THAT(f.error().text(), HasSubstr("signature"));

    // The authority is not trusted for this host: checked as the plain key, as OpenSSH does.
    auto plain = db.check("bad.example.com:22", good);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->outcome, Outcome::Mismatch);
    EXPECT_EQ(plain->checkedKey, key("ed"));

    KnownHosts withPlain;
    withPlain.add("own", "other.org " + pubLine("ed") + "\n");
    EXPECT_EQ(withPlain.check("other.org:22", good)->outcome, Outcome::Accepted);

    // Revoking the authority revokes what it signed.
    KnownHosts revoked;
    revoked.add("own", authority + "@revoked * " + pubLine("ca") + "\n");
    EXPECT_EQ(revoked.check("db.example.com:22", good)->outcome, Outcome::Revoked);

    // Entries for the algorithm selection: the authority counts, revoked lines do not.
    auto entries = revoked.matchingEntries("db.example.com", "22");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].cert);
    EXPECT_EQ(entries[0].key, key("ca"));
}

}  // namespace
}  // namespace orvanta::sshclient
