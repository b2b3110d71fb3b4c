#include "creds/keyring.h"
#include "util/text.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace orvanta::creds {

namespace {

using util::text::trimSpace;

// Items are matched by their two attributes only (not by the schema name), so whatever wrote an
// item with service "Orvanta Desktop" and an account finds it, and is found, the same way.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.orvanta.Desktop",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The attribute table of an account; it borrows `account`, which must outlive it.
TablePtr attributes(const std::string& account) {
    TablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
    static const std::string service(kServiceName);
    g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return t;
}

std::string errorText(const GError* e) {
    if (e == nullptr) return "unknown error";
    return std::string(g_quark_to_string(e->domain)) + ": " + (e->message ? e->message : "");
}

// The Secret Service connection. When the session bus itself cannot be reached the failure says
// so (as D-Bus), whatever GLib's own words for it are.
util::Result<ServicePtr> service(std::string_view verb) {
    GError* raw = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    ErrorPtr err(raw);
    if (s == nullptr) {
        return std::unexpected(mapKeyringError(verb, "dbus: Secret Service unreachable: " + errorText(err.get())));
    }
    return ServicePtr(s);
}

}  // namespace

util::Result<util::Secret> Keyring::Get(std::string_view accountText) {
    const std::string account(trimSpace(accountText));
    auto svc = service("read");
    if (!svc) return std::unexpected(svc.error());
    TablePtr attrs = attributes(account);
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_sync(svc->get(), schema(), attrs.get(), nullptr, &raw));
    ErrorPtr err(raw);
    if (err) return std::unexpected(mapKeyringError("read", errorText(err.get())));
    if (!value) return std::unexpected(credentialNotFound());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr || length == 0) return std::unexpected(credentialNotFound());
    // The value's own buffer is in locked memory that libsecret clears when it is released.
    return util::Secret(std::string_view(bytes, length));
}

util::Status Keyring::Set(std::string_view accountText, const util::Secret& secret) {
    if (secret.blank()) return util::fail("token is required");
    const std::string account(trimSpace(accountText));
    auto svc = service("save");
    if (!svc) return std::unexpected(svc.error());
    TablePtr attrs = attributes(account);
    ValuePtr value(secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain"));

    // The store's own "replace" only matches items with exactly our attributes; an item of the
    // account written by another program (or build) would survive next to the new one and could be
    // read instead. So an existing item gets the new secret and any further ones are removed.
    GError* raw = nullptr;
    GList* found = secret_service_search_sync(svc->get(), schema(), attrs.get(),
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              nullptr, &raw);
    ErrorPtr err(raw);
    std::unique_ptr<GList, void (*)(GList*)> items(found, [](GList* l) { g_list_free_full(l, g_object_unref); });
    if (err) return std::unexpected(mapKeyringError("save", errorText(err.get())));

    if (items == nullptr) {
        const std::string label = std::string(kServiceName) + ": " + account;
        gboolean ok = secret_service_store_sync(svc->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.get(), nullptr, &raw);
        err.reset(raw);
        if (!ok || err) return std::unexpected(mapKeyringError("save", errorText(err.get())));
        return {};
    }
    for (GList* l = items.get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        gboolean ok = l == items.get() ? secret_item_set_secret_sync(item, value.get(), nullptr, &raw)
                                       : secret_item_delete_sync(item, nullptr, &raw);
        err.reset(raw);
        raw = nullptr;
        if (!ok || err) return std::unexpected(mapKeyringError("save", errorText(err.get())));
    }
    return {};
}

util::Status Keyring::Delete(std::string_view accountText) {
    const std::string account(trimSpace(accountText));
    auto svc = service("delete");
    if (!svc) return std::unexpected(svc.error());
    TablePtr attrs = attributes(account);
    GError* raw = nullptr;
    // FALSE without an error means nothing was stored, which counts as deleted.
    secret_service_clear_sync(svc->get(), schema(), attrs.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return std::unexpected(mapKeyringError("delete", errorText(err.get())));
    return {};
}

}  // namespace orvanta::creds
