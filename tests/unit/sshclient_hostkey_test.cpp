// The host-key store and the host-key algorithm selection, on real files shared with OpenSSH's
// ssh-keygen (which writes, hashes, edits and reads them).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "sshclient/errors.h"
#include "sshclient/hostkey.h"
#include "sshclient/hostkey_algos.h"
#include "sshclient/known_hosts.h"
#include "util/text.h"

namespace orvanta::sshclient {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs an OpenSSH tool to its end; status and its standard output and error.
const auto run = [](const std::vector<std::string>& args) { return orvanta::testing::runProgram(args); };

using orvanta::testing::TempDir;

const auto readText = [](const fs::path& p) { return orvanta::testing::readFile(p); };

void writeText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::trunc);
    out << text;
}

unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class HostKeyStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keysDir_ = std::make_unique<TempDir>("orvanta-hk-keys");
        keys_ = keysDir_->path();
        for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"ed", {"-t", "ed25519"}},
                 {"ed2", {"-t", "ed25519"}},
                 {"ec256", {"-t", "ecdsa", "-b", "256"}},
                 {"rsa", {"-t", "rsa", "-b", "2048"}},
                 {"dsa", {"-t", "dsa"}},
                 {"ca", {"-t", "ed25519"}},
             }) {
            std::vector<std::string> cmd{"ssh-keygen", "-q", "-N", "", "-C", name, "-f", (keys_ / name).string()};
            cmd.insert(cmd.end(), args.begin(), args.end());
            auto r = run(cmd);
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }
    static void TearDownTestSuite() { keysDir_.reset(); }

    void SetUp() override {
        dir_ = tmp_.path();
        own_ = dir_ / "config" / "orvanta" / "known_hosts";
        user_ = dir_ / "user_known_hosts";
    }

    static PublicKey key(const std::string& name) {
        auto k = parseAuthorizedKey(readText(keys_ / (name + ".pub")));
        EXPECT_TRUE(k.has_value());
        return k.value_or(PublicKey{});
    }
    // "type base64" of a key, as it stands in known_hosts after the hosts field.
    static std::string keyText(const std::string& name) {
        PublicKey k = key(name);
        return k.type + " " + base64Encode(k.blob);
    }

    std::shared_ptr<HostKeyStore> open(bool withUser = true) {
        std::vector<std::string> extra;
        if (withUser) extra.push_back(user_.string());
        auto store = NewHostKeyStore(own_.string(), extra);
        EXPECT_TRUE(store.has_value()) << store.error().text();
        return store.value_or(nullptr);
    }

    // Runs a fresh verifier as a dial to host:port would.
    static util::Status verify(HostKeyStore& store, const std::string& host, int port, const PublicKey& k) {
        auto cb = store.Callback();
        if (!cb) return std::unexpected(cb.error());
        return (*cb)(joinHostPort(host, port), "127.0.0.1:" + std::to_string(port), k);
    }

    static const HostKeyError& hostKeyError(const util::Status& st) {
        static const HostKeyError none{};
        EXPECT_FALSE(st.has_value());
        if (st) return none;
        const auto* e = st.error().find<HostKeyError>();
        EXPECT_NE(e, nullptr) << st.error().text();
        return e ? *e : none;
    }

    static inline std::unique_ptr<TempDir> keysDir_;
    static inline fs::path keys_;
    TempDir tmp_{"orvanta-hk"};
    fs::path dir_, own_, user_;
};

TEST_F(HostKeyStoreTest, CreatesPrivateFileAndFolders) {
    writeText(own_.string() + ".unused", "");  // not a problem
    auto store = open(false);
    ASSERT_TRUE(store);
    EXPECT_TRUE(fs::exists(own_));
    EXPECT_EQ(mode(own_), 0600u);
    EXPECT_EQ(mode(own_.parent_path()), 0700u);
    EXPECT_EQ(mode(own_.parent_path().parent_path()), 0700u);

    // Existing content is kept.
    writeText(own_, "host " + keyText("ed") + "\n");
    ASSERT_TRUE(open(false));
    EXPECT_EQ(readText(own_), "host " + keyText("ed") + "\n");

    auto missing = NewHostKeyStore("", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "known hosts path is required");

    writeText(dir_ / "blocker", "");
    auto blocked = NewHostKeyStore((dir_ / "blocker" / "known_hosts").string(), {});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_THAT(blocked.error().text(), HasSubstr("create known hosts directory: "));
}

TEST_F(HostKeyStoreTest, ExtraFilesAreThoseThatExistAtStart) {
    fs::create_directories(dir_ / "a-directory");
    writeText(user_, "db.example.com " + keyText("ed") + "\n");
    auto store = NewHostKeyStore(own_.string(), {"", own_.string(), (dir_ / "a-directory").string(),
                                                 (dir_ / "later").string(), user_.string()});
    ASSERT_TRUE(store.has_value());
    EXPECT_THAT((*store)->knownHostFiles(), ElementsAre(own_.string(), user_.string()));
    EXPECT_TRUE(verify(**store, "db.example.com", 22, key("ed")).has_value());

    // A file that appears after the start is not consulted.
    writeText(dir_ / "later", "other.example.com " + keyText("ed") + "\n");
    EXPECT_EQ(hostKeyError(verify(**store, "other.example.com", 22, key("ed"))).kind, "unknown");

    // An extra file that disappears makes every verification fail.
    fs::remove(user_);
    auto cb = (*store)->Callback();
    ASSERT_FALSE(cb.has_value());
    EXPECT_THAT(cb.error().text(), HasSubstr("read known hosts: "));
}

TEST_F(HostKeyStoreTest, UnknownKeyApprovedIsReadByOpenSSH) {
    auto store = open();
    struct Case {
        std::string host;
        int port;
        std::string address;
    };
    for (const auto& c : std::vector<Case>{{"DB.example.com", 22, "db.example.com"},
                                           {"db.example.com", 2222, "[db.example.com]:2222"},
                                           {"::1", 2200, "[::1]:2200"}}) {
        PublicKey k = key("ed");
        auto st = verify(*store, c.host, c.port, k);
        const HostKeyError& e = hostKeyError(st);
        EXPECT_EQ(e.kind, "unknown");
        EXPECT_EQ(e.address, c.address);
        EXPECT_EQ(e.keyType, "ssh-ed25519");
        EXPECT_EQ(e.fingerprint, fingerprintSHA256(k));
        EXPECT_EQ(e.line, c.address + " " + keyText("ed"));
        EXPECT_EQ(st.error().text(),
                  "SSH host " + c.address + " is not trusted yet. ssh-ed25519 fingerprint " + e.fingerprint + ".");

        ASSERT_TRUE(store->Approve(c.address, e.fingerprint).has_value());
        EXPECT_TRUE(verify(*store, c.host, c.port, k).has_value());

        auto found = run({"ssh-keygen", "-F", c.address, "-f", own_.string()});
        EXPECT_EQ(found.status, 0) << found.output;
        EXPECT_THAT(found.output, HasSubstr(e.line));
    }
    EXPECT_EQ(mode(own_), 0600u);
    // The previous version is kept beside it.
    EXPECT_EQ(readText(own_.string() + ".bak"),
              "db.example.com " + keyText("ed") + "\n[db.example.com]:2222 " + keyText("ed") + "\n");
    EXPECT_EQ(mode(own_.string() + ".bak"), 0600u);
    for (const auto& entry : fs::directory_iterator(own_.parent_path())) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".knownhosts-")));
    }
}

TEST_F(HostKeyStoreTest, ApprovalNeedsTheExactPendingFingerprint) {
    auto store = open();
    PublicKey k = key("ed");
    const HostKeyError e = hostKeyError(verify(*store, "db.example.com", 22, k));

    const std::string lower = orvanta::util::text::lowerASCII(e.fingerprint);
    auto wrongCase = store->Approve("db.example.com", lower);
    ASSERT_FALSE(wrongCase.has_value());
    EXPECT_EQ(wrongCase.error().text(), "the SSH host key fingerprint does not match the key waiting for approval");
    EXPECT_FALSE(store->Approve("other.example.com", e.fingerprint).has_value());
    EXPECT_EQ(readText(own_), "");

    EXPECT_TRUE(store->Approve("db.example.com:22", e.fingerprint).has_value());
    auto twice = store->Approve("db.example.com", e.fingerprint);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().text(), "no matching SSH host key is waiting for approval");

    // A later unknown key for the same address replaces the pending one.
    const HostKeyError first = hostKeyError(verify(*store, "new.example.com", 22, key("ed")));
    const HostKeyError second = hostKeyError(verify(*store, "new.example.com", 22, key("ed2")));
    EXPECT_FALSE(store->Approve("new.example.com", first.fingerprint).has_value());
    EXPECT_TRUE(store->Approve("new.example.com", second.fingerprint).has_value());
}

TEST_F(HostKeyStoreTest, AppendAddsMissingLineFeedAndSkipsLinesAlreadyThere) {
    auto store = open();
    auto stale = store->Callback();  // a verifier from before anything was approved
    ASSERT_TRUE(stale.has_value());
    writeText(own_, "# mine\nother.example.com " + keyText("ec256"));  // no final line feed
    const HostKeyError e = hostKeyError(verify(*store, "db.example.com", 22, key("ed")));
    ASSERT_TRUE(store->Approve("db.example.com", e.fingerprint).has_value());
    EXPECT_EQ(readText(own_), "# mine\nother.example.com " + keyText("ec256") + "\n" + e.line + "\n");

    // The older verifier still asks; approving writes nothing new and clears the pending entry.
    writeText(own_, "  " + e.line + "  \n");
    const HostKeyError again = hostKeyError((*stale)("db.example.com", "", key("ed")));  // no port: 22
    EXPECT_EQ(again.kind, "unknown");
    ASSERT_TRUE(store->Approve("db.example.com", again.fingerprint).has_value());
    EXPECT_EQ(readText(own_), "  " + e.line + "  \n");
    EXPECT_FALSE(store->Approve("db.example.com", again.fingerprint).has_value());
}

TEST_F(HostKeyStoreTest, ApprovalFailureKeepsThePendingEntry) {
    auto store = open();
    const HostKeyError e = hostKeyError(verify(*store, "db.example.com", 22, key("ed")));
    // A folder in the way of the ".bak" copy makes the write fail (even for root).
    fs::create_directories(own_.string() + ".bak/inside");
    auto failed = store->Approve("db.example.com", e.fingerprint);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().text(), HasSubstr("write known hosts: "));
    EXPECT_EQ(readText(own_), "");
    fs::remove_all(own_.string() + ".bak");
    EXPECT_TRUE(store->Approve("db.example.com", e.fingerprint).has_value());
    EXPECT_EQ(readText(own_), e.line + "\n");
}

TEST_F(HostKeyStoreTest, ChangedKeyIsRefusedAndNotReplaced) {
    writeText(user_, "db.example.com " + keyText("ed") + "\n");
    auto store = open();
    PublicKey presented = key("ed2");
    auto st = verify(*store, "db.example.com", 22, presented);
    const HostKeyError& e = hostKeyError(st);
    EXPECT_EQ(e.kind, "changed");
    EXPECT_EQ(e.expectedFingerprint, fingerprintSHA256(key("ed")));
    EXPECT_EQ(e.expectedFile, user_.string());
    EXPECT_EQ(st.error().text(), "SSH host key for db.example.com has changed. The connection was refused and the "
                                 "stored key was not replaced. Presented " +
                                     fingerprintSHA256(presented) + ". Expected " + fingerprintSHA256(key("ed")) +
                                     ". Stored key file: " + user_.string() + ".");
    EXPECT_FALSE(store->Approve("db.example.com", e.fingerprint).has_value());
    EXPECT_EQ(readText(own_), "");
    EXPECT_EQ(readText(user_), "db.example.com " + keyText("ed") + "\n");
    // The stored key still works.
    EXPECT_TRUE(verify(*store, "db.example.com", 22, key("ed")).has_value());
}

TEST_F(HostKeyStoreTest, KeyOfAnotherTypeIsAnAlgorithmMismatch) {
    writeText(user_, "db.example.com " + keyText("ec256") + "\n*.example.com " + keyText("rsa") + "\n");
    auto store = open();
    PublicKey presented = key("ed");
    auto st = verify(*store, "db.example.com", 22, presented);
    const HostKeyError& e = hostKeyError(st);
    EXPECT_EQ(e.kind, "algorithm");
    EXPECT_EQ(e.trustedAlgorithms, "ecdsa-sha2-nistp256, ssh-rsa");
    EXPECT_EQ(e.serverOffered, "ssh-ed25519");
    EXPECT_EQ(e.expectedFingerprint, fingerprintSHA256(key("ec256")) + ", " + fingerprintSHA256(key("rsa")));
    EXPECT_EQ(st.error().text(),
              "SSH host db.example.com did not present a trusted host key. The connection was refused and the "
              "stored key was not replaced. The host-key algorithm does not match known_hosts, so this is not a "
              "confirmed server identity replacement. Presented ssh-ed25519 " +
                  e.fingerprint + ". Stored fingerprints: " + e.expectedFingerprint +
                  ". Trusted host-key algorithms: ecdsa-sha2-nistp256, ssh-rsa. Stored key file: " + user_.string() +
                  ".");
}

TEST_F(HostKeyStoreTest, RevokedKeyIsRefused) {
    writeText(user_, "@revoked * " + keyText("ed2") + "\n");
    auto store = open();
    writeText(own_, "db.example.com " + keyText("ed2") + "\n");
    auto st = verify(*store, "db.example.com", 22, key("ed2"));
    EXPECT_EQ(hostKeyError(st).kind, "revoked");
    EXPECT_EQ(st.error().text(), "SSH host key for db.example.com is revoked. The connection was refused.");
}

TEST_F(HostKeyStoreTest, CertificateFromTrustedAuthority) {
    auto store = open();
    writeText(own_, "@cert-authority *.example.com " + keyText("ca") + "\n");
    fs::copy_file(keys_ / "ed.pub", dir_ / "host.pub");
    auto r = run({"ssh-keygen", "-q", "-s", (keys_ / "ca").string(), "-h", "-I", "id", "-n", "db.example.com",
                  (dir_ / "host.pub").string()});
    ASSERT_EQ(r.status, 0) << r.output;
    auto cert = parseAuthorizedKey(readText(dir_ / "host-cert.pub"));
    ASSERT_TRUE(cert.has_value());
    EXPECT_TRUE(verify(*store, "db.example.com", 22, *cert).has_value());

    // Outside the authority's hosts the certificate is an unknown plain key.
    const HostKeyError e = hostKeyError(verify(*store, "db.example.org", 22, *cert));
    EXPECT_EQ(e.kind, "unknown");
    EXPECT_EQ(e.line, "db.example.org " + keyText("ed"));

    // Inside them, a certificate for another name is refused without an approval.
    auto wrong = verify(*store, "web.example.com", 22, *cert);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().find<HostKeyError>(), nullptr);
    EXPECT_THAT(wrong.error().text(), HasSubstr("verify SSH host key for web.example.com: host certificate"));
}

TEST_F(HostKeyStoreTest, FilesHashedAndEditedBySshKeygen) {
    writeText(user_, "db.example.com " + keyText("ed") + "\n[db.example.com]:2222 " + keyText("ec256") +
                         "\nweb.example.com " + keyText("rsa") + "\n");
    auto r = run({"ssh-keygen", "-H", "-f", user_.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    r = run({"ssh-keygen", "-R", "web.example.com", "-f", user_.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(readText(user_).find("example.com"), std::string::npos);

    auto store = open();
    EXPECT_TRUE(verify(*store, "db.example.com", 22, key("ed")).has_value());
    EXPECT_TRUE(verify(*store, "db.example.com", 2222, key("ec256")).has_value());
    EXPECT_EQ(hostKeyError(verify(*store, "db.example.com", 2222, key("ed"))).kind, "algorithm");
    EXPECT_EQ(hostKeyError(verify(*store, "web.example.com", 22, key("rsa"))).kind, "unknown");

    // The same for the store's own file after ssh-keygen edited it.
    const HostKeyError e = hostKeyError(verify(*store, "web.example.com", 22, key("rsa")));
    ASSERT_TRUE(store->Approve(e.address, e.fingerprint).has_value());
    r = run({"ssh-keygen", "-H", "-f", own_.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(verify(*store, "web.example.com", 22, key("rsa")).has_value());
    r = run({"ssh-keygen", "-R", "web.example.com", "-f", own_.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(hostKeyError(verify(*store, "web.example.com", 22, key("rsa"))).kind, "unknown");
}

TEST_F(HostKeyStoreTest, HostNamesThatKnownHostsCannotHoldAreNeverApprovable) {
    auto store = open();
    for (const std::string host : {"a*b", "a,b", "a b", "!a", "a?", "|1|x", "#a", "@a"}) {
        auto st = verify(*store, host, 22, key("ed"));
        ASSERT_FALSE(st.has_value()) << host;
        EXPECT_EQ(st.error().find<HostKeyError>(), nullptr) << host;
        EXPECT_THAT(st.error().text(), HasSubstr("cannot be trusted")) << host;
    }
    EXPECT_EQ(readText(own_), "");
}

TEST_F(HostKeyStoreTest, ForgetDropsOnlyPlainLinesForTheAddress) {
    auto store = open();
    const std::string hashed = hashKnownHost("db.example.com", "22", Bytes(20, 1));
    const std::string before = "# comment\n\n@cert-authority db.example.com " + keyText("ca") + "\n" + hashed + " " +
                               keyText("ed") + "\ndb.example.com,alias " + keyText("ed") +
                               "\nother.example.com " + keyText("ed") + "\n[db.example.com]:2222 " + keyText("ed") +
                               "\nDB.EXAMPLE.COM:22 " + keyText("ec256") + "\n";
    writeText(own_, before);
    const HostKeyError e = hostKeyError(verify(*store, "pending.example.com", 22, key("ed")));
    ASSERT_TRUE(store->Forget("db.example.com").has_value());
    EXPECT_EQ(readText(own_), "# comment\n\n@cert-authority db.example.com " + keyText("ca") + "\n" + hashed + " " +
                                  keyText("ed") + "\nother.example.com " + keyText("ed") +
                                  "\n[db.example.com]:2222 " + keyText("ed") + "\n");
    EXPECT_EQ(readText(own_.string() + ".bak"), before);
    EXPECT_EQ(mode(own_), 0600u);

    ASSERT_TRUE(store->Forget("pending.example.com").has_value());
    EXPECT_FALSE(store->Approve("pending.example.com", e.fingerprint).has_value());
}

TEST(HostKeyErrorTest, Texts) {
    struct Case {
        HostKeyError e;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {{.kind = "changed", .address = "h", .fingerprint = "SHA256:new", .expectedFingerprint = "SHA256:old"},
              "SSH host key for h has changed. The connection was refused and the stored key was not replaced. "
              "Presented SHA256:new. Expected SHA256:old."},
             {{.kind = "algorithm", .address = "example", .trustedAlgorithms = "none"},
              "SSH host example has a stored host key, but it does not use a host-key algorithm this client will "
              "negotiate. The connection was refused and the stored key was not replaced."},
             {{.kind = "algorithm",
               .address = "[h]:2222",
               .trustedAlgorithms = "ssh-ed25519",
               .serverOffered = "ecdsa-sha2-nistp256, rsa-sha2-512"},
              "SSH host [h]:2222 did not present a trusted host key. The connection was refused and the stored key "
              "was not replaced. The host-key algorithm does not match known_hosts, so this is not a confirmed "
              "server identity replacement. Trusted host-key algorithms: ssh-ed25519. Server offered: "
              "ecdsa-sha2-nistp256, rsa-sha2-512."},
             {{.kind = "other"}, "SSH host key verification failed"},
         }) {
        EXPECT_EQ(c.e.text(), c.want);
        EXPECT_EQ(toFailure(c.e).text(), c.want);
    }
    util::Failure wrapped = util::Failure::wrap("dial", toFailure(HostKeyError{.kind = "revoked", .address = "h"}));
    ASSERT_NE(wrapped.find<HostKeyError>(), nullptr);
    EXPECT_EQ(wrapped.find<HostKeyError>()->kind, "revoked");
}

TEST(AuthErrorTest, Texts) {
    util::Failure cause("the SSH agent has no identities");
    struct Case {
        AuthError e;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{
             {{"auth_failed", cause}, "SSH authentication failed"},
             {{"key_invalid", util::Failure("could not parse the private key")}, "could not parse the private key"},
             {{"key_invalid", std::nullopt}, "SSH private key could not be used"},
             {{"agent_unavailable", cause}, "SSH agent is unavailable: the SSH agent has no identities"},
             {{"agent_unavailable", std::nullopt}, "SSH agent is unavailable"},
             {{"password_disabled", std::nullopt}, "This server does not accept an SSH password. Use an SSH key instead."},
             {{"password_required", std::nullopt}, "SSH password is required"},
             {{"passphrase_required", std::nullopt}, "SSH private key passphrase is required"},
             {{"something", cause}, "the SSH agent has no identities"},
             {{"something", std::nullopt}, "SSH authentication failed"},
         }) {
        EXPECT_EQ(toFailure(c.e).text(), c.want) << c.e.kind;
    }
}

// ---------------------------------------------------------------------------------------------
// Algorithm selection

struct FakeConfig {
    std::string host;
    int port = 0;
    HostKeyCallback hostKeyCallback;
    std::optional<std::vector<std::string>> hostKeyAlgorithms;
};

TEST_F(HostKeyStoreTest, ApplyRestrictsToStoredKeyTypes) {
    const std::string hashed = hashKnownHost("hashed.example.com", "22", Bytes(20, 9));
    writeText(user_, "ed.example.com " + keyText("ed") + "\n" + "rsa.example.com " + keyText("rsa") + "\n" +
                         "two.example.com " + keyText("ec256") + "\n" + "two.example.com " + keyText("ed") + "\n" +
                         hashed + " " + keyText("ed") + "\n" + "dsa.example.com " + keyText("dsa") + "\n" +
                         "[port.example.com]:2222 " + keyText("ec256") + "\n" + "both.example.com " + keyText("ca") +
                         "\n" + "@cert-authority *.example.com " + keyText("ca") + "\n" + "@revoked * " +
                         keyText("ed2") + "\n");
    auto store = open();
    using Names = std::vector<std::string>;
    struct Case {
        std::string host;
        int port;
        std::optional<Names> want;
    };
    const std::string edCert = "ssh-ed25519-cert-v01@openssh.com";
    for (const auto& c : std::vector<Case>{
             {"ed.example.org", 22, std::nullopt},
             {"rsa.example.com", 22, Names{edCert, "rsa-sha2-256", "rsa-sha2-512"}},
             {"two.example.com", 22, Names{"ssh-ed25519", edCert, "ecdsa-sha2-nistp256"}},
             {" hashed.example.com\t", 0, Names{"ssh-ed25519", edCert}},
             {"dsa.example.com", 22, Names{edCert}},
             {"port.example.com", 2222, Names{"ecdsa-sha2-nistp256"}},
             {"port.example.com", 22, Names{edCert}},
             {"both.example.com", 22, Names{"ssh-ed25519", edCert}},
             {"dsa.example.org", 22, std::nullopt},
             {"   ", 22, std::nullopt},
         }) {
        FakeConfig config{.host = c.host, .port = c.port};
        ASSERT_TRUE(Apply(store.get(), &config).has_value()) << c.host;
        EXPECT_TRUE(config.hostKeyCallback) << c.host;
        EXPECT_EQ(config.hostKeyAlgorithms, c.want) << c.host;
    }

    // Without the authority line the single types stand alone; a DSA-only host gets an empty list.
    writeText(user_, "ed.example.com " + keyText("ed") + "\nrsa.example.com " + keyText("rsa") +
                         "\ndsa.example.com " + keyText("dsa") + "\n");
    for (const auto& c : std::vector<Case>{
             {"ed.example.com", 22, Names{"ssh-ed25519"}},
             {"rsa.example.com", 22, Names{"rsa-sha2-256", "rsa-sha2-512"}},
             {"dsa.example.com", 22, Names{}},
         }) {
        FakeConfig config{.host = c.host, .port = c.port};
        ASSERT_TRUE(Apply(store.get(), &config).has_value()) << c.host;
        EXPECT_EQ(config.hostKeyAlgorithms, c.want) << c.host;
    }

    FakeConfig config{.host = "ed.example.com"};
    auto noStore = Apply(static_cast<HostKeyStore*>(nullptr), &config);
    ASSERT_FALSE(noStore.has_value());
    EXPECT_EQ(noStore.error().text(), "SSH host key store is not available");
    auto noConfig = Apply(store.get(), static_cast<FakeConfig*>(nullptr));
    ASSERT_FALSE(noConfig.has_value());
    EXPECT_EQ(noConfig.error().text(), "SSH configuration is required");

    fs::remove(user_);
    auto unreadable = Apply(store.get(), &config);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_THAT(unreadable.error().text(), HasSubstr("read known hosts: "));
}

TEST_F(HostKeyStoreTest, ApplyInstallsTheStoreVerifier) {
    auto store = open();
    FakeConfig config{.host = "db.example.com", .port = 2222};
    ASSERT_TRUE(Apply(store.get(), &config).has_value());
    EXPECT_FALSE(config.hostKeyAlgorithms.has_value());
    const HostKeyError e = hostKeyError(config.hostKeyCallback("db.example.com:2222", "127.0.0.1:2222", key("ec256")));
    ASSERT_TRUE(store->Approve(e.address, e.fingerprint).has_value());

    FakeConfig next{.host = "db.example.com", .port = 2222};
    ASSERT_TRUE(Apply(store.get(), &next).has_value());
    EXPECT_EQ(next.hostKeyAlgorithms, std::vector<std::string>{"ecdsa-sha2-nistp256"});
    EXPECT_TRUE(next.hostKeyCallback("db.example.com:2222", "127.0.0.1:2222", key("ec256")).has_value());
}

TEST_F(HostKeyStoreTest, AlgorithmsForTrustedKeys) {
    const PublicKey ed = key("ed"), ec = key("ec256"), rsa = key("rsa"), dsa = key("dsa");
    using Names = std::vector<std::string>;
    // A key the entries do not hold still gives its plain algorithms.
    EXPECT_EQ(algorithmsForTrustedKeys({rsa, ed}, {}), (Names{"ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512"}));
    EXPECT_EQ(algorithmsForTrustedKeys({ec}, {{.cert = true, .key = ec}}),
              (Names{"ecdsa-sha2-nistp256-cert-v01@openssh.com"}));
    EXPECT_EQ(algorithmsForTrustedKeys({rsa}, {{.cert = true, .key = rsa}, {.cert = false, .key = rsa}}),
              (Names{"rsa-sha2-256", "rsa-sha2-512", "rsa-sha2-256-cert-v01@openssh.com",
                     "rsa-sha2-512-cert-v01@openssh.com"}));
    EXPECT_THAT(algorithmsForTrustedKeys({dsa}, {}), IsEmpty());
    EXPECT_THAT(algorithmsForTrustedKeys({}, {}), IsEmpty());
    EXPECT_EQ(hostKeyAlgorithmPreference().size(), 16u);
    EXPECT_THAT(signatureAlgorithms(PublicKey{.type = "sk-ecdsa-sha2-nistp256@openssh.com"}, true),
                ElementsAre("sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"));
}

}  // namespace
}  // namespace orvanta::sshclient
