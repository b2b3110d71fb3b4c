#pragma once
// Helpers shared by the SSH key tests: OpenSSH programs that get a passphrase through an askpass
// helper (so it never stands on a command line), and a temporary HOME.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sshd.h"
#include "test_env.h"

namespace orvanta::sshkeys::testing {

namespace fs = std::filesystem;
using orvanta::testing::ProcessResult;
using orvanta::testing::runProgram;

// Runs an OpenSSH program that asks for a passphrase: its askpass helper answers with it.
inline ProcessResult runWithPassphrase(const fs::path& scratch, std::vector<std::string> args,
                                       std::string_view passphrase) {
    const fs::path helper = scratch / ".askpass";
    if (!fs::exists(helper)) {
        std::ofstream(helper) << "#!/bin/sh\nprintf '%s\\n' \"$ORVANTA_TEST_PASSPHRASE\"\n";
        fs::permissions(helper, fs::perms::owner_all);
    }
    return runProgram(args, {},
                      {"SSH_ASKPASS=" + helper.string(), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none",
                       "ORVANTA_TEST_PASSPHRASE=" + std::string(passphrase)});
}

// "type base64" of an OpenSSH key line.
inline std::string typeAndBlob(std::string_view line) {
    auto first = line.find(' ');
    if (first == std::string_view::npos) return std::string(line);
    auto second = line.find_first_of(" \n", first + 1);
    return std::string(line.substr(0, second));
}

}  // namespace orvanta::sshkeys::testing
