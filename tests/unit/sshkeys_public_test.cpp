// Public keys: inspection of the .pub beside a private key, reduction of any public key text to
// one canonical line, and the stricter form accepted for installation. Keys come from ssh-keygen.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sshd.h"
#include "sshkeys/public.h"
#include "sshkeys_test_util.h"
#include "test_files.h"

namespace orvanta::sshkeys {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::readFile;
using orvanta::testing::TempDir;
using orvanta::testing::writeFile;

constexpr std::string_view kNoFile =
    "No matching public key file was found next to this private key. You can still connect with the private key.";
constexpr std::string_view kUnreadable =
    "The public key file could not be read. You can still connect with the private key.";
constexpr std::string_view kTooLarge =
    "The public key file is too large to copy. You can still connect with the private key.";
constexpr std::string_view kNotSingle =
    "The public key file is not a single OpenSSH public key. You can still connect with the private key.";

class PublicKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
            ASSERT_TRUE(orvanta::testing::generateKey(dir->path() / type, type));
        }
    }
    static void TearDownTestSuite() { delete dir; }
    static std::string key(const char* type) { return (dir->path() / type).string(); }
    static std::string line(const char* type) {
        std::string l = readFile(key(type) + ".pub");
        while (!l.empty() && l.back() == '\n') l.pop_back();
        return l;
    }
    static TempDir* dir;
    TempDir scratch;
};
TempDir* PublicKeys::dir = nullptr;

TEST_F(PublicKeys, KeysMadeByOpenSSHAreInspected) {
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
        auto info = Inspect("  " + key(type) + " ");
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_TRUE(info->found) << type;
        EXPECT_EQ(info->publicKey, line(type));
        EXPECT_EQ(info->path, key(type) + ".pub");
        EXPECT_EQ(info->message, "");
        auto listed = orvanta::testing::runProgram({"ssh-keygen", "-l", "-f", key(type) + ".pub"});
        EXPECT_THAT(listed.output, ::testing::HasSubstr(" " + info->fingerprint + " orvanta-test ")) << type;
    }
}

TEST_F(PublicKeys, InspectionReportsEveryKindOfFileProblem) {
    const auto base = scratch.path();
    const std::string valid = line("ed25519") + "\n";
    auto place = [&](const std::string& name, const std::string& content) {
        writeFile(base / (name + ".pub"), content);
        return (base / name).string();
    };
    // A .pub that is a link (even to a good key), a folder, too large, or not a single key.
    const std::string linked = (base / "linked").string();
    ASSERT_EQ(::symlink((key("ed25519") + ".pub").c_str(), (linked + ".pub").c_str()), 0);
    const std::string folder = (base / "folder").string();
    fs::create_directory(folder + ".pub");
    std::string exact = valid;
    exact.resize(kMaxPublicKeyFile, ' ');

    struct Case {
        std::string path;
        bool found;
        bool pathSet;
        std::string_view message;
    } cases[] = {
        {(base / "missing").string(), false, false, kNoFile},
        {linked, false, true, kUnreadable},
        {folder, false, true, kUnreadable},
        {place("big", std::string(kMaxPublicKeyFile + 1, 'a')), false, true, kTooLarge},
        {place("exact", exact), true, true, ""},
        {place("two", valid + line("ecdsa") + "\n"), false, true, kNotSingle},
        {place("private", readFile(key("ed25519"))), false, true, kNotSingle},
        {place("garbage", "not a key\n"), false, true, kNotSingle},
        {place("empty", ""), false, true, kNotSingle},
    };
    for (const auto& c : cases) {
        auto info = Inspect(c.path);
        ASSERT_TRUE(info) << c.path;
        EXPECT_EQ(info->found, c.found) << c.path;
        EXPECT_EQ(info->path, c.pathSet ? c.path + ".pub" : "") << c.path;
        EXPECT_EQ(info->message, c.message) << c.path;
        EXPECT_EQ(info->publicKey.empty(), !c.found) << c.path;
    }

    for (const std::string& bad : {std::string(" "), std::string(1025, 'k'), std::string("/tmp/a\nb")}) {
        auto r = Inspect(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "the private key path is invalid");
    }
    EXPECT_TRUE(Inspect("/" + std::string(1023, 'k'))) << "1024 bytes is the longest path";
}

TEST_F(PublicKeys, TextIsReducedToOneCanonicalLine) {
    const std::string ed = line("ed25519");
    const std::string bare = testing::typeAndBlob(ed);
    struct Case {
        std::string text;
        std::string result;  // the line, or the failure text
    } cases[] = {
        {ed, ed},
        {ed + "\n", ed},
        {"\n# my key\n\n  " + bare + "   a comment  \r\n", bare + " a comment"},
        {"from=\"10.0.0.1,10.0.0.2\",no-pty,command=\"echo \\\"x y\\\"\" " + ed, ed},
        {"restrict " + bare, bare},
        {bare + "\t\tcomment", bare + " comment"},
        {ed + "\n" + line("rsa") + "\n", "multiple public keys"},
        {ed + "\n# trailing\n", "multiple public keys"},
        {readFile(key("rsa")), "private key"},
        {"-----BEGIN OPENSSH PRIVATE", "private key"},
        {std::string("ssh-ed25519 AAAA\0", 17), "invalid public key"},
        {"ssh-ed25519 not-base64", "invalid public key"},
        {"ssh-rsa " + bare.substr(12), "invalid public key"},  // type and blob disagree
        {"", "invalid public key"},
        {"from=\"unclosed " + bare, "invalid public key"},
    };
    for (const auto& c : cases) {
        auto r = parsePublicKeyLine(c.text);
        EXPECT_EQ(r ? r->line : r.error().text(), c.result) << c.text;
    }
    auto parsed = parsePublicKeyLine(ed);
    ASSERT_TRUE(parsed);
    EXPECT_THAT(parsed->fingerprint, ::testing::StartsWith("SHA256:"));

    EXPECT_EQ(OneLinePublicKey("  " + ed + "\n").value(), ed);
    EXPECT_EQ(OneLinePublicKey(readFile(key("ed25519"))).error().text(), "the public key could not be copied");
    EXPECT_EQ(OneLinePublicKey("two\nlines").error().text(), "the public key could not be copied");
}

TEST_F(PublicKeys, OnlyPlainLinesAreSafeToInstall) {
    const std::string bare = testing::typeAndBlob(line("ed25519"));
    struct Case {
        std::string line;
        bool safe;
    } cases[] = {
        {bare, true},
        {bare + " user@host.example", true},
        {bare + " a" + std::string(100, 'b'), true},
        {bare + " a" + std::string(101, 'b'), false},
        {bare + " two words", false},
        {bare + " -dash", false},
        {bare + " semi;colon", false},
        {bare + " ", false},
        {bare + "\n", false},
        {testing::typeAndBlob(line("rsa")), true},
        {testing::typeAndBlob(line("ecdsa")), true},
        {"ssh-dss AAAA", false},
        {"ssh-ed25519-cert-v01@openssh.com AAAA", false},
        {"ssh-ed25519 ", false},
        {"ssh-ed25519 AA=A", false},
        {"ssh-ed25519 AAAA PRIVATE KEY", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validateSafePublicKey(c.line), c.safe) << c.line;
}

}  // namespace
}  // namespace orvanta::sshkeys
