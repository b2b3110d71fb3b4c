// Key generation: names, the key folder, exclusive files with their permissions, collisions, and
// keys that OpenSSH's own tools read, decrypt and log in with (against a real sshd).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sshd.h"
#include "sshkeys/generate.h"
#include "sshkeys/perms.h"
#include "sshkeys/private_key.h"
#include "sshkeys/public.h"
#include "sshkeys_test_util.h"
#include "test_env.h"
#include "test_files.h"

namespace orvanta::sshkeys {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using orvanta::testing::EnvVar;
using orvanta::testing::modeOf;
using orvanta::testing::readFile;
using orvanta::testing::TempDir;
using testing::runWithPassphrase;
using testing::typeAndBlob;

util::Secret secret(std::string_view s) { return util::Secret(s); }

// A throwaway HOME for each test, so no key ever lands in the real ~/.ssh.
class KeyGen : public ::testing::Test {
protected:
    TempDir home;
    EnvVar homeVar{"HOME", home.path().string()};
    std::string sshDir() const { return (home.path() / ".ssh").string(); }
};

TEST_F(KeyGen, DefaultNameWithPassphraseIsReadByOpenSSH) {
    auto dir = DefaultDirectory();
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, sshDir());

    const auto pass = secret("correct horse battery");
    auto key = Generate(*dir, "  ", pass, pass);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->name, "orvanta_ed25519");
    EXPECT_EQ(key->privateKeyPath, sshDir() + "/orvanta_ed25519");
    EXPECT_EQ(key->publicKeyPath, key->privateKeyPath + ".pub");
    EXPECT_THAT(key->publicKey, StartsWith("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
    EXPECT_THAT(key->publicKey, ::testing::EndsWith(" orvanta-desktop"));
    EXPECT_EQ(readFile(key->publicKeyPath), key->publicKey + "\n");
    EXPECT_EQ(modeOf(sshDir()), 0700u);
    EXPECT_EQ(modeOf(key->privateKeyPath), 0600u);
    EXPECT_EQ(modeOf(key->publicKeyPath), 0644u);
    EXPECT_EQ(orvanta::testing::names(sshDir()), (std::set<std::string>{"orvanta_ed25519", "orvanta_ed25519.pub"}));

    // The PEM armour as ssh-keygen writes it.
    const std::string pem = readFile(key->privateKeyPath);
    EXPECT_THAT(pem, StartsWith("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_THAT(pem, ::testing::EndsWith("\n-----END OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(pem.find('\n', 36) - 36, 70u);

    // OpenSSH decrypts it with the passphrase and derives our public key and fingerprint.
    auto derived = runWithPassphrase(home.path(), {"ssh-keygen", "-y", "-f", key->privateKeyPath}, "correct horse battery");
    ASSERT_EQ(derived.status, 0) << derived.output;
    EXPECT_EQ(typeAndBlob(derived.output), typeAndBlob(key->publicKey));
    auto wrong = runWithPassphrase(home.path(), {"ssh-keygen", "-y", "-f", key->privateKeyPath}, "wrong");
    EXPECT_NE(wrong.status, 0);
    auto listed = orvanta::testing::runProgram({"ssh-keygen", "-l", "-f", key->publicKeyPath});
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_THAT(listed.output, HasSubstr(key->fingerprint + " orvanta-desktop (ED25519)"));

    // Our reader agrees: bcrypt with 16 rounds, aes256-ctr, the comment inside.
    auto read = parsePrivateKey(pem, pass);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->cipher, "aes256-ctr");
    EXPECT_EQ(read->kdf, "bcrypt");
    EXPECT_EQ(read->rounds, 16u);
    EXPECT_EQ(read->comment, "orvanta-desktop");
    EXPECT_EQ(read->publicKey.type + " " + sshclient::base64Encode(read->publicKey.blob), typeAndBlob(key->publicKey));
    EXPECT_EQ(parsePrivateKey(pem, secret("wrong")).error().text(), "incorrect passphrase");
    EXPECT_EQ(parsePrivateKey(pem, {}).error().text(), "the private key is encrypted");

    // Inspecting the new key finds the same line and fingerprint.
    auto info = Inspect(key->privateKeyPath);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->found);
    EXPECT_EQ(info->publicKey, key->publicKey);
    EXPECT_EQ(info->fingerprint, key->fingerprint);
}

TEST_F(KeyGen, EmptyPassphraseWritesAnUnencryptedKey) {
    auto key = Generate(sshDir(), "plain", {}, {});
    ASSERT_TRUE(key) << key.error().text();
    auto read = parsePrivateKey(readFile(key->privateKeyPath), {});
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->cipher, "none");
    EXPECT_EQ(read->kdf, "none");
    EXPECT_EQ(read->comment, "orvanta-desktop");
    auto derived = orvanta::testing::runProgram({"ssh-keygen", "-y", "-P", "", "-f", key->privateKeyPath});
    ASSERT_EQ(derived.status, 0) << derived.output;
    EXPECT_EQ(typeAndBlob(derived.output), typeAndBlob(key->publicKey));
}

TEST_F(KeyGen, OpenSSHKeysAreReadByOurReader) {
    for (const std::string pass : {"", "s3cret phrase"}) {
        const fs::path path = home.path() / ("made_by_openssh" + std::to_string(pass.size()));
        ASSERT_TRUE(orvanta::testing::generateKey(path, "ed25519", pass));
        auto read = parsePrivateKey(readFile(path), secret(pass));
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read->cipher, pass.empty() ? "none" : "aes256-ctr");
        EXPECT_EQ(read->comment, "orvanta-test");
        EXPECT_EQ(read->publicKey.type + " " + sshclient::base64Encode(read->publicKey.blob),
                  orvanta::testing::publicKeyLine(path.string() + ".pub"));
        if (!pass.empty()) {
            EXPECT_EQ(parsePrivateKey(readFile(path), secret("not it")).error().text(), "incorrect passphrase");
        }
    }
}

TEST_F(KeyGen, SecondGenerationCollidesAndSuggestsAName) {
    ASSERT_TRUE(Generate(sshDir(), "", {}, {}));
    auto again = Generate(sshDir(), "orvanta_ed25519", {}, {});
    ASSERT_FALSE(again);
    const auto* c = again.error().find<CollisionError>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "orvanta_ed25519");
    EXPECT_EQ(c->suggestedName, "orvanta_ed25519_2");
    EXPECT_TRUE(c->privateExists);
    EXPECT_TRUE(c->publicExists);
    EXPECT_EQ(again.error().text(),
              "Private and public key files named orvanta_ed25519 already exists. Choose a different name, such as "
              "orvanta_ed25519_2.");

    // A lone .pub (or a link) at a name also counts; suggestions skip taken names.
    orvanta::testing::writeFile(sshDir() + "/work.pub", "x");
    orvanta::testing::writeFile(sshDir() + "/work_2", "x");
    ::symlink("/nonexistent", (sshDir() + "/work_3.pub").c_str());
    auto work = Generate(sshDir(), "work", {}, {});
    ASSERT_FALSE(work);
    EXPECT_EQ(work.error().text(), "A public key file named work already exists. Choose a different name, such as work_4.");
    EXPECT_EQ(SuggestName(sshDir(), "work").value(), "work_4");
    EXPECT_EQ(SuggestName(" ", "work").error().text(), "the key folder is required");

    CollisionError bare{"k", "", false, false};
    EXPECT_EQ(bare.text(), "An SSH key file named k already exists. Choose a different name.");
    CollisionError priv{"k", "k_2", true, false};
    EXPECT_EQ(priv.text(), "A private key file named k already exists. Choose a different name, such as k_2.");
}

TEST_F(KeyGen, BadInputIsRefusedBeforeAnythingIsWritten) {
    const auto a = secret("one"), b = secret("two");
    const std::string nul("a\0b", 3);
    struct Case {
        std::string name;
        util::Secret pass, confirm;
        std::string message;
    } cases[] = {
        {"a/b", {}, {}, "enter a key name without a folder path"},
        {"a\\b", {}, {}, "enter a key name without a folder path"},
        {"..", {}, {}, "enter a key name without a folder path"},
        {".hidden", {}, {}, "use a key name made of letters, numbers, dots, hyphens, or underscores"},
        {"-key", {}, {}, "use a key name made of letters, numbers, dots, hyphens, or underscores"},
        {"key.PUB", {}, {}, "use a key name made of letters, numbers, dots, hyphens, or underscores"},
        {"cl\xc3\xa9", {}, {}, "use a key name made of letters, numbers, dots, hyphens, or underscores"},
        {"my key", {}, {}, "use a key name made of letters, numbers, dots, hyphens, or underscores"},
        {std::string(65, 'k'), {}, {}, "use a key name made of letters, numbers, dots, hyphens, or underscores"},
        {"con.txt", {}, {}, "choose a different key name"},
        {"LPT9", {}, {}, "choose a different key name"},
        {"ok", a, b, "the passphrases do not match"},
        {"ok", secret("one "), a, "the passphrases do not match"},
        {"ok", util::Secret(std::string_view(nul)), util::Secret(std::string_view(nul)),
         "the passphrase cannot include a null character"},
    };
    for (const auto& c : cases) {
        auto r = Generate(sshDir(), c.name, c.pass, c.confirm);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.message) << c.name;
    }
    EXPECT_TRUE(Generate(sshDir(), std::string(64, 'k'), {}, {})) << "64 bytes is the longest name";
    EXPECT_TRUE(Generate(sshDir(), "com10", {}, {}));
    EXPECT_EQ(Generate("  ", "x", {}, {}).error().text(), "the key folder is required");
    // Only the two names accepted above were written.
    EXPECT_EQ(orvanta::testing::names(sshDir()).size(), 4u);
}

TEST_F(KeyGen, KeyFolderIsRestrictedAndNeverALink) {
    // A pre-existing .ssh is restricted to 0700.
    fs::create_directory(sshDir());
    ::chmod(sshDir().c_str(), 0755);
    ASSERT_TRUE(Generate(sshDir(), "k", {}, {}));
    EXPECT_EQ(modeOf(sshDir()), 0700u);

    // Missing parents are created 0700 too.
    const std::string deep = (home.path() / "a" / "b").string();
    ASSERT_TRUE(Generate(deep, "k", {}, {}));
    EXPECT_EQ(modeOf(home.path() / "a"), 0700u);

    // A linked folder is refused, and nothing is written through it.
    TempDir elsewhere;
    const std::string linked = (home.path() / "linked").string();
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), linked.c_str()), 0);
    auto r = Generate(linked, "k", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the key folder is a link, so the key was not written");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    orvanta::testing::writeFile(home.path() / "file", "x");
    EXPECT_EQ(Generate((home.path() / "file").string(), "k", {}, {}).error().text(), "the key folder is not a directory");
}

TEST_F(KeyGen, KeyFilesAreCreatedExclusivelyAndRemovedWhenUnfinished) {
    fs::create_directory(sshDir());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>("secret"), 6);

    // A link planted at the name is neither followed nor replaced.
    TempDir elsewhere;
    const std::string target = (elsewhere.path() / "target").string();
    const std::string planted = sshDir() + "/planted";
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    auto r = writeKeyFile(planted, bytes, 0600, "could not protect the private key");
    ASSERT_FALSE(r);
    EXPECT_EQ(osErrorCode(r.error()), EEXIST);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(planted));

    // A write that fails half-way leaves no file behind.
    const std::string big = sshDir() + "/big";
    std::vector<std::uint8_t> data(64 * 1024, 'x');
    {
        orvanta::testing::FileSizeLimit limit(1000);
        auto w = writeKeyFile(big, data, 0600, "could not protect the private key");
        ASSERT_FALSE(w);
        EXPECT_THAT(w.error().text(), StartsWith("write " + big + ": "));
    }
    EXPECT_FALSE(fs::exists(big));

    // The private key is 0600 from its creation, whatever the umask.
    const mode_t old = ::umask(0);
    auto ok = writeKeyFile(sshDir() + "/fresh", bytes, 0600, "could not protect the private key");
    ::umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(modeOf(sshDir() + "/fresh"), 0600u);
}

TEST_F(KeyGen, GeneratedEncryptedKeyLogsInToSshd) {
    auto sshd = orvanta::testing::Sshd::Start();
    ASSERT_TRUE(sshd) << sshd.error().text();
    const auto pass = secret("login with me");
    auto key = Generate(sshDir(), "login", pass, pass);
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_TRUE((*sshd)->authorize(key->publicKey));
    auto login = runWithPassphrase(
        home.path(),
        {"ssh", "-F", "/dev/null", "-i", key->privateKeyPath, "-o", "IdentitiesOnly=yes", "-o",
         "IdentityAgent=none", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
         "PreferredAuthentications=publickey", "-o", "ConnectTimeout=10", "-p", std::to_string((*sshd)->port()),
         (*sshd)->user() + "@127.0.0.1", "echo", "logged-in"},
        "login with me");
    EXPECT_EQ(login.status, 0) << login.output;
    EXPECT_THAT(login.output, HasSubstr("logged-in"));
}

}  // namespace
}  // namespace orvanta::sshkeys
