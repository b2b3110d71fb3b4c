#include "sshkeys/generate.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "sshclient/known_hosts.h"
#include "sshkeys/perms.h"
#include "sshkeys/private_key.h"
#include "util/text.h"

namespace orvanta::sshkeys {

namespace {

using util::text::trimSpace;

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string p(folder);
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    return p;
}

util::Result<bool> nameAvailable(std::string_view folder, std::string_view name) {
    const std::string priv = joinPath(folder, name);
    auto a = entryExists(priv);
    if (!a) return std::unexpected(a.error());
    auto b = entryExists(priv + ".pub");
    if (!b) return std::unexpected(b.error());
    return !*a && !*b;
}

util::Failure collision(std::string_view folder, const std::string& name, bool privateExists, bool publicExists) {
    CollisionError e{name, "", privateExists, publicExists};
    if (auto s = SuggestName(folder, name)) e.suggestedName = *s;
    std::string text = e.text();
    return util::Failure::typed(std::move(e), std::move(text));
}

}  // namespace

std::string CollisionError::text() const {
    std::string subject;
    if (privateExists && publicExists) subject = "Private and public key files";
    else if (privateExists) subject = "A private key file";
    else if (publicExists) subject = "A public key file";
    else subject = "An SSH key file";
    std::string t = subject + " named " + name + " already exists.";
    if (!suggestedName.empty()) t += " Choose a different name, such as " + suggestedName + ".";
    else t += " Choose a different name.";
    return t;
}


util::Result<std::string> DefaultDirectory() {
    std::string home;
    if (const char* h = std::getenv("HOME")) home = h;
    if (trimSpace(home).empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    }
    if (trimSpace(home).empty()) return util::fail("could not find the home folder for the SSH key");
    return joinPath(home, ".ssh");
}

bool validKeyName(std::string_view name) {
    if (name.empty() || name.size() > kMaxKeyName) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const bool punct = c == '-' || c == '.' || c == '_';
        if (!alnum && !(punct && i > 0)) return false;
    }
    if (name.size() >= 4) {
        std::string tail(name.substr(name.size() - 4));
        for (auto& c : tail) c = util::text::asciiLower(c);
        if (tail == ".pub") return false;
    }
    return true;
}

bool windowsReserved(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    for (auto& c : base) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9') {
        return true;
    }
    return false;
}

util::Result<std::string> cleanName(std::string_view raw) {
    std::string name(trimSpace(raw));
    if (name.empty()) name = kDefaultKeyName;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        return util::fail("enter a key name without a folder path");
    }
    if (!validKeyName(name)) return util::fail("use a key name made of letters, numbers, dots, hyphens, or underscores");
    if (windowsReserved(name)) return util::fail("choose a different key name");
    return name;
}

util::Result<std::string> SuggestName(std::string_view folder, std::string_view rawName) {
    auto name = cleanName(rawName);
    if (!name) return name;
    const std::string dir(trimSpace(folder));
    if (dir.empty()) return util::fail("the key folder is required");
    for (int n = 2; n <= 1000; ++n) {
        std::string candidate = *name + "_" + std::to_string(n);
        if (candidate.size() > kMaxKeyName) break;
        auto available = nameAvailable(dir, candidate);
        if (!available) return std::unexpected(available.error());
        if (*available) return candidate;
    }
    return util::fail("could not find an unused key name");
}

util::Result<GeneratedKey> Generate(std::string_view folder, std::string_view rawName, const util::Secret& passphrase,
                                    const util::Secret& confirmation) {
    const std::string dir(trimSpace(folder));
    if (dir.empty()) return util::fail("the key folder is required");
    if (passphrase.reveal().find('\0') != std::string_view::npos ||
        confirmation.reveal().find('\0') != std::string_view::npos) {
        return util::fail("the passphrase cannot include a null character");
    }
    if (!(passphrase == confirmation)) return util::fail("the passphrases do not match");
    auto name = cleanName(rawName);
    if (!name) return std::unexpected(name.error());
    if (auto prepared = prepareDirectory(dir); !prepared) return std::unexpected(prepared.error());

    GeneratedKey out;
    out.name = *name;
    out.privateKeyPath = joinPath(dir, *name);
    out.publicKeyPath = out.privateKeyPath + ".pub";
    auto privateExists = entryExists(out.privateKeyPath);
    if (!privateExists) return std::unexpected(privateExists.error());
    auto publicExists = entryExists(out.publicKeyPath);
    if (!publicExists) return std::unexpected(publicExists.error());
    if (*privateExists || *publicExists) return util::fail(collision(dir, *name, *privateExists, *publicExists));

    // Key material lives in zeroing buffers from here on, whatever the exit.
    auto key = generateEd25519();
    if (!key) return std::unexpected(key.error());
    const sshclient::PublicKey pub{"ssh-ed25519", ed25519PublicBlob(key->pub)};
    const std::string encoded = sshclient::base64Encode(pub.blob);
    if (encoded.empty()) return util::fail("could not encode the public key");
    out.publicKey = "ssh-ed25519 " + encoded + " " + std::string(kKeyComment);
    out.fingerprint = sshclient::fingerprintSHA256(pub);

    auto pem = marshalPrivateKey(*key, kKeyComment, passphrase);
    if (!pem) return std::unexpected(pem.error());
    if (pem->empty()) return util::fail("could not encode the private key");

    if (auto written = writeKeyFile(out.privateKeyPath, *pem, 0600, "could not protect the private key"); !written) {
        if (osErrorCode(written.error()) == EEXIST) return util::fail(collision(dir, *name, true, false));
        return util::wrapFail("could not save the private key", written.error());
    }
    const std::string line = out.publicKey + "\n";
    const std::span<const std::uint8_t> lineBytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    if (auto written = writeKeyFile(out.publicKeyPath, lineBytes, 0644, "could not save the public key permissions");
        !written) {
        if (::unlink(out.privateKeyPath.c_str()) != 0 && errno != ENOENT) {
            return util::fail("could not save the public key, and the new private key could not be removed");
        }
        if (osErrorCode(written.error()) == EEXIST) return util::fail(collision(dir, *name, false, true));
        return util::wrapFail("could not save the public key", written.error());
    }
    return out;
}

}  // namespace orvanta::sshkeys
