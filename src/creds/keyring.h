#pragma once
// The credential store of the operating system. On Linux: the Secret Service (gnome-keyring,
// KWallet, ...) through libsecret, one generic item per account with the attributes
// service = "Orvanta Desktop" and account = the account text.

#include "creds/store.h"

namespace orvanta::creds {

inline constexpr std::string_view kServiceName = "Orvanta Desktop";

// Stateless: every call goes to the store, which serialises them.
class Keyring final : public Store {
public:
    util::Result<util::Secret> Get(std::string_view account) override;
    util::Status Set(std::string_view account, const util::Secret& secret) override;
    util::Status Delete(std::string_view account) override;
};

}  // namespace orvanta::creds
