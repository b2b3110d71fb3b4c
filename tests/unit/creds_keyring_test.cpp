// Runs against a real Secret Service: ctest starts this program under tests/fixtures/with-keyring,
// which gives it a private gnome-keyring. Outside that wrapper the keyring tests skip, so they never
// write into a developer's own keyring.

#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <unistd.h>

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "creds/keyring.h"
#include "creds/store.h"
#include "util/secret.h"

using namespace orvanta;
using creds::ErrCredentialNotFound;
using util::Secret;
namespace fs = std::filesystem;

namespace {

// Compared as a whole string below, so any change to the wording in the keyring code must be made
// here too.
constexpr const char* kUnavailable =
    "secure credential storage is not available. On Linux, install and unlock a Secret Service keyring (for "
    "example gnome-keyring).";

Secret secret(std::string_view s) { return Secret(s); }

// ---- Secret --------------------------------------------------------------------------------------

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
// Checked at compile time: adding an output operator for Secret stops the build of this test,
// before a log line could use it.
static_assert(!Streamable<Secret>, "a Secret must not be printable");

TEST(Secret, OwnsItsBytesAndNeverPrintsThem) {
    std::string source = "hunter2-passphrase";
    Secret a(std::move(source));
    EXPECT_EQ(a.reveal(), "hunter2-passphrase");
    EXPECT_STREQ(a.c_str(), "hunter2-passphrase");
    EXPECT_TRUE(source.empty());  // the caller's copy is gone

    Secret copy = a;
    Secret moved = std::move(a);
    // An ordinary moved-from string has an unspecified value. Secret promises more, that it is
    // empty, so no second copy of the bytes stays behind.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(moved, copy);
    // Clearing one copy must not touch the other, which shows that each object owns its bytes.
    copy.clear();
    EXPECT_EQ(copy.reveal(), "");
    EXPECT_EQ(moved.reveal(), "hunter2-passphrase");

    std::ostringstream shown;
    // GoogleTest calls PrintTo when it shows a value in a failed assertion, so a failing
    // comparison of secrets must not reveal them either.
    PrintTo(moved, &shown);
    EXPECT_EQ(shown.str().find("hunter2"), std::string::npos);

    EXPECT_TRUE(secret(" \t\r\n").blank());
    EXPECT_TRUE(Secret().blank());
    EXPECT_FALSE(secret(" x ").blank());
}

// ---- Account names -------------------------------------------------------------------------------

TEST(Accounts, Names) {
    EXPECT_EQ(creds::DirectAccount("  https://h:8443/base \n"), "https://h:8443/base");
    const std::string id = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(creds::SSHTokenAccount(id).value(), "ssh-profile:" + id);
    EXPECT_EQ(creds::SSHPassphraseAccount(id).value(), "ssh-passphrase:" + id);
    EXPECT_EQ(creds::SSHPasswordAccount(" " + id + "\t").value(), "ssh-password:" + id);
}

TEST(Accounts, ProfileIDsThatAreRefused) {
    struct Case {
        std::string id, message;
    };
    const std::string required = "SSH profile id is required";
    const std::string notURL = "SSH credentials must be stored for a profile, not a server URL";
    for (const Case& c : {
             Case{"", required},
             Case{" \t\n", required},
             Case{"my profile", required},
             Case{"a\tb", required},
             Case{"a\rb", required},
             Case{"a\nb", required},
             Case{"https://h.example:8443", notURL},
             Case{"ssh://user@h", notURL},
             Case{"127.0.0.1:49152", notURL},
             Case{"  127.0.0.1", notURL},
         }) {
        // The three account functions share one rule for ids, so each case runs through all of
        // them.
        for (auto fn : {creds::SSHTokenAccount, creds::SSHPassphraseAccount, creds::SSHPasswordAccount}) {
            auto account = fn(c.id);
            ASSERT_FALSE(account) << c.id;
            EXPECT_EQ(account.error().text(), c.message) << c.id;
        }
    }
    // Near misses that are ordinary ids.
    EXPECT_TRUE(creds::profileAccountID("127-0-0-1"));
    EXPECT_TRUE(creds::profileAccountID("host:22"));
}

TEST(Accounts, KeyringErrorsBecomeFixedSentences) {
    struct Case {
        std::string verb, storeText, want;
    };
    const std::string couldNot = " the Personal Access Token in the operating system credential store";
    // The first three texts mean that no service can be reached, whatever the verb. The others
    // give a sentence built from the verb alone: the path and the token-like text in them must not
    // show up, and an empty text works too.
    for (const Case& c : {
             Case{"read", "The Secret Service is not running", kUnavailable},
             Case{"save", "Cannot autolaunch D-Bus without X11 $DISPLAY", kUnavailable},
             Case{"delete", "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no owner", kUnavailable},
             Case{"read", "Cannot create an item in a locked collection /secret/x", "could not read" + couldNot},
             Case{"save", "prompt dismissed for token orv_secret123", "could not save" + couldNot},
             Case{"delete", "", "could not delete" + couldNot},
         }) {
        EXPECT_EQ(creds::mapKeyringError(c.verb, c.storeText).text(), c.want) << c.storeText;
    }
}

// ---- Keyring against the Secret Service ----------------------------------------------------------

bool insidePrivateKeyring() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* ours = std::getenv("ORVANTA_KEYRING_BUS");
    // Both variables must be set and equal. Equality matters because the marker could be inherited
    // by a process whose bus address has since changed, and the tests would then write to another
    // keyring.
    return bus && ours && *bus && std::string(bus) == ours;
}

// The table has no destroy functions, so it only borrows its strings. The account must outlive the
// table, and releasing the table frees none of them.
GHashTable* attributeTable(const std::string& account) {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>("Orvanta Desktop"));
    g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return t;
}

// Items with service "Orvanta Desktop" and `account`, whatever wrote them.
int itemCount(const std::string& account) {
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    // Minus one tells an unreachable service apart from an account with no items, so a check for 0
    // cannot pass by accident.
    if (svc == nullptr) return -1;
    GHashTable* attrs = attributeTable(account);
    // Without the flag for all matches the search returns one item at most, and a duplicate would
    // go unnoticed. The null schema matches on the two attributes alone.
    GList* items = secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
    int n = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attrs);
    g_object_unref(svc);
    return n;
}

// Stores an item the way another program (or an older build) would: its own schema name.
void storeForeign(const std::string& account, const char* value) {
    // libsecret records the schema name with the item and by default matches on it too. A lookup
    // that insisted on its own schema name would miss items stored this way.
    static const SecretSchema other = {"org.example.Other",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    GError* err = nullptr;
    GHashTable* attrs = attributeTable(account);
    secret_password_storev_sync(&other, attrs, SECRET_COLLECTION_DEFAULT, "foreign", value, nullptr, &err);
    g_hash_table_unref(attrs);
    ASSERT_EQ(err, nullptr) << err->message;
}

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so nothing is read or written outside the
        // private keyring.
        if (!insidePrivateKeyring()) GTEST_SKIP() << "run under tests/fixtures/with-keyring";
        // The process id and the test name keep accounts apart when tests or repeated runs share
        // one keyring.
        prefix = "test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
    }
    std::string account(std::string_view name) const { return prefix + std::string(name); }

    creds::Keyring keyring;
    std::string prefix;
};

TEST_F(KeyringTest, SetGetReplaceDelete) {
    const std::string acct = account("https://h.example");
    ASSERT_TRUE(keyring.Set(acct, secret("orv_first")));
    EXPECT_EQ(keyring.Get(acct).value().reveal(), "orv_first");

    ASSERT_TRUE(keyring.Set(acct, secret("orv_second")));
    EXPECT_EQ(keyring.Get(acct).value().reveal(), "orv_second");
    // Reading back the new value does not show that the old item is gone; the count does.
    EXPECT_EQ(itemCount(acct), 1);

    ASSERT_TRUE(keyring.Delete(acct));
    auto gone = keyring.Get(acct);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is<ErrCredentialNotFound>());
    EXPECT_EQ(itemCount(acct), 0);
}

TEST_F(KeyringTest, AccountIsTrimmedSecretIsNot) {
    const std::string acct = account("trim");
    const std::string value = "  pass word with blanks\t\n";
    ASSERT_TRUE(keyring.Set("  " + acct + "\n", secret(value)));
    // Set was given the name with blanks around it and Get the bare one, so both must trim to the
    // same account. The secret comes back byte for byte, since blanks may be part of a password.
    EXPECT_EQ(keyring.Get(acct).value().reveal(), value);
    EXPECT_EQ(keyring.Get(" " + acct + " ").value().reveal(), value);
    ASSERT_TRUE(keyring.Delete("\t" + acct));
    EXPECT_EQ(itemCount(acct), 0);
}

TEST_F(KeyringTest, NothingStoredIsCredentialNotFound) {
    const std::string acct = account("never-set");
    auto got = keyring.Get(acct);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<ErrCredentialNotFound>());
    EXPECT_EQ(got.error().text(), "credential not found");
    EXPECT_TRUE(keyring.Delete(acct));  // deleting nothing is fine

    // An item with an empty secret counts as nothing.
    storeForeign(account("empty"), "");
    // Confirms that the item exists, so the result below comes from its empty value and not from a
    // failed store.
    ASSERT_EQ(itemCount(account("empty")), 1);
    EXPECT_TRUE(keyring.Get(account("empty")).error().is<ErrCredentialNotFound>());
}

TEST_F(KeyringTest, BlankSecretIsRefusedAndStoresNothing) {
    const std::string acct = account("blank");
    ASSERT_TRUE(keyring.Set(acct, secret("orv_kept")));
    for (std::string_view blank : {"", "   ", " \t\r\n"}) {
        auto st = keyring.Set(acct, secret(blank));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), "token is required");
    }
    // A refused Set must leave the earlier value in place, so the check has to come before
    // anything is replaced or deleted.
    EXPECT_EQ(keyring.Get(acct).value().reveal(), "orv_kept");
    EXPECT_FALSE(keyring.Set(account("blank-new"), secret("  ")));
    EXPECT_EQ(itemCount(account("blank-new")), 0);
}

TEST_F(KeyringTest, ItemsAreFoundByServiceAndAccountAlone) {
    // Written by something else with the same two attributes: read, replaced and deleted alike.
    const std::string acct = account("foreign");
    storeForeign(acct, "orv_from_elsewhere");
    EXPECT_EQ(keyring.Get(acct).value().reveal(), "orv_from_elsewhere");
    ASSERT_TRUE(keyring.Set(acct, secret("orv_ours")));
    EXPECT_EQ(keyring.Get(acct).value().reveal(), "orv_ours");
    // One item means that Set replaced the foreign one. Had it added its own beside it, a later
    // Get could return either.
    EXPECT_EQ(itemCount(acct), 1);
    ASSERT_TRUE(keyring.Delete(acct));
    EXPECT_EQ(itemCount(acct), 0);
}

TEST_F(KeyringTest, ProfileAccountsAreSeparateItems) {
    // Drops the trailing colon of the prefix and adds a suffix: "test-42-Name:" becomes
    // "test-42-Name-0123abcd". The three accounts differ only in what the account functions put
    // before this id.
    const std::string id = prefix.substr(0, prefix.size() - 1) + "-0123abcd";
    const std::string token = creds::SSHTokenAccount(id).value();
    const std::string passphrase = creds::SSHPassphraseAccount(id).value();
    const std::string password = creds::SSHPasswordAccount(id).value();
    ASSERT_TRUE(keyring.Set(token, secret("orv_token")));
    ASSERT_TRUE(keyring.Set(passphrase, secret("key passphrase")));
    ASSERT_TRUE(keyring.Set(password, secret("ssh password")));
    ASSERT_TRUE(keyring.Delete(passphrase));
    EXPECT_EQ(keyring.Get(token).value().reveal(), "orv_token");
    EXPECT_TRUE(keyring.Get(passphrase).error().is<ErrCredentialNotFound>());
    EXPECT_EQ(keyring.Get(password).value().reveal(), "ssh password");
    ASSERT_TRUE(keyring.Delete(token));
    ASSERT_TRUE(keyring.Delete(password));
}

// Without a reachable Secret Service every operation gives the one "not available" sentence. The
// session bus is picked once per process, so each case runs in a fresh process of this program.
void expectUnavailable(const std::function<void()>& prepareEnvironment) {
    // Has to run before the keyring is first used, because the bus chosen then stays for the life
    // of the process.
    prepareEnvironment();
    creds::Keyring keyring;
    int wrong = 0;
    auto check = [&](const std::optional<util::Failure>& f) {
        // A success counts as wrong as well: it arrives as an empty optional, since no operation
        // may work without a service.
        if (!f || f->text() != kUnavailable) {
            std::fprintf(stderr, "got: %s\n", f ? f->text().c_str() : "(success)");
            ++wrong;
        }
    };
    auto got = keyring.Get("account");
    check(got ? std::nullopt : std::optional(got.error()));
    auto set = keyring.Set("account", secret("orv_value"));
    check(set ? std::nullopt : std::optional(set.error()));
    auto del = keyring.Delete("account");
    check(del ? std::nullopt : std::optional(del.error()));
    // The parent process sees only how this one ended, so the result is passed on as the exit
    // code. The texts printed above help to explain a failure.
    std::exit(wrong == 0 ? 0 : 1);
}

class KeyringUnavailableTest : public ::testing::Test {
protected:
    // The case reruns inside the child process, which ends without TearDown: nothing is created.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // A folder that does not exist.
    const fs::path nowhere = fs::temp_directory_path() / "orvanta-keyring-test-absent";
};

TEST_F(KeyringUnavailableTest, BusAddressPointsNowhere) {
    ASSERT_FALSE(fs::exists(nowhere));
    // In the threadsafe style the child runs the test again from its start, so this string and the
    // check above are evaluated there too.
    const std::string address = "unix:path=" + (nowhere / "bus").string();
    // The environment is changed in the child only, and the parent keeps its own bus. The empty
    // pattern accepts any error output, so the exit code decides.
    EXPECT_EXIT(expectUnavailable([&] { ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); }),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(KeyringUnavailableTest, NoBusAddressAtAll) {
    // If this folder existed, a bus socket inside it could be found and the case would no longer
    // test a missing bus.
    ASSERT_FALSE(fs::exists(nowhere));
    EXPECT_EXIT(expectUnavailable([&] {
                    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
                    ::unsetenv("DISPLAY");  // no bus may be launched for an X session either
                    ::setenv("XDG_RUNTIME_DIR", nowhere.c_str(), 1);  // and none found there
                }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
