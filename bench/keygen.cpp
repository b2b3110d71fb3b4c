// Creates Ed25519 key pairs the way the program does (bcrypt KDF with 16 rounds, aes256-ctr),
// for bench/keygen.sh to time against ssh-keygen.
//
// usage: bench_keygen FOLDER NAME [COUNT]   the passphrase comes from BENCH_PASSPHRASE

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sshkeys/generate.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_keygen FOLDER NAME [COUNT]\n");
        return 2;
    }
    const char* env = std::getenv("BENCH_PASSPHRASE");
    const orvanta::util::Secret pass(std::string_view(env != nullptr ? env : "bench passphrase"));
    const int count = argc > 3 ? std::atoi(argv[3]) : 1;
    for (int i = 0; i < count; ++i) {
        const std::string name = count > 1 ? std::string(argv[2]) + "_" + std::to_string(i) : std::string(argv[2]);
        auto key = orvanta::sshkeys::Generate(argv[1], name, pass, pass);
        if (!key) {
            std::fprintf(stderr, "bench_keygen: %s\n", key.error().text().c_str());
            return 1;
        }
    }
    return 0;
}
