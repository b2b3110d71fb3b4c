#pragma once
// Sets or unsets an environment variable for the life of the object, then puts it back.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace orvanta::testing {

class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        set(value);
    }
    EnvVar(EnvVar&& other) noexcept : name_(std::exchange(other.name_, nullptr)), saved_(std::move(other.saved_)) {}
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;
    EnvVar& operator=(EnvVar&&) = delete;
    ~EnvVar() {
        if (name_ != nullptr) set(saved_);
    }

private:
    void set(const std::optional<std::string>& v) {
        if (v) ::setenv(name_, v->c_str(), 1);
        else ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace orvanta::testing
