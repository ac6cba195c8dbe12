// Loading a protected private key file as users bring them: an Ed25519 key from ssh-keygen with 16
// bcrypt rounds, and a puttygen Ed25519 file with its default version-3 protection (Argon2id). Beside
// them, the same files read by their own tools (`ssh-keygen -y`, `puttygen -O public-openssh`), as
// whole commands: their figure includes starting the process.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/publickey.h"

namespace {

const char kPassword[] = "bench pass";

// The two key files, made once per run in a folder of their own; empty paths when a tool is missing.
struct KeyFiles {
    std::filesystem::path dir, openssh, putty, passwordFile;

    KeyFiles() {
        dir = std::filesystem::temp_directory_path() / ("sarvik-sshkey-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        passwordFile = dir / "pw";
        std::ofstream(passwordFile) << kPassword << "\n";
        const std::string k = (dir / "id").string(), p = (dir / "id.ppk").string();
        if (std::system(("ssh-keygen -q -t ed25519 -a 16 -N '" + std::string(kPassword) + "' -f " + k).c_str()) == 0)
            openssh = k;
        if (std::system(("puttygen -q -t ed25519 -o " + p + " --new-passphrase " + passwordFile.string()).c_str()) == 0)
            putty = p;
    }
    ~KeyFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

const KeyFiles &files() {
    static const KeyFiles f;
    return f;
}

std::string contents(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Ours_OpenSshKeyV1_Bcrypt16(benchmark::State &state) {
    if (files().openssh.empty()) return state.SkipWithError("ssh-keygen is not installed");
    sarvik::XString text(contents(files().openssh).c_str());
    sarvik::LogNull log;
    for (auto _ : state) {
        sarvik::XString password(kPassword);
        sarvik::_svPublicKey key;
        if (!key.loadPem2(true, password, text, log)) state.SkipWithError("load failed");
    }
}
BENCHMARK(Ours_OpenSshKeyV1_Bcrypt16)->Unit(benchmark::kMillisecond)->UseRealTime();

void Ours_PuttyV3_Argon2id(benchmark::State &state) {
    if (files().putty.empty()) return state.SkipWithError("puttygen is not installed");
    sarvik::XString text(contents(files().putty).c_str());
    sarvik::LogNull log;
    for (auto _ : state) {
        sarvik::XString password(kPassword);
        sarvik::StringBuffer comment;
        sarvik::_svPublicKey key;
        if (!key.fromPuttyPrivateKey(text, password, comment, log)) state.SkipWithError("load failed");
    }
}
BENCHMARK(Ours_PuttyV3_Argon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

void runCommand(benchmark::State &state, const std::string &command) {
    for (auto _ : state)
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) state.SkipWithError(command.c_str());
}

void Command_SshKeygenY(benchmark::State &state) {
    if (files().openssh.empty()) return state.SkipWithError("ssh-keygen is not installed");
    runCommand(state, "ssh-keygen -y -P '" + std::string(kPassword) + "' -f " + files().openssh.string());
}
BENCHMARK(Command_SshKeygenY)->Unit(benchmark::kMillisecond)->UseRealTime();

void Command_PuttygenPublicOpenSsh(benchmark::State &state) {
    if (files().putty.empty()) return state.SkipWithError("puttygen is not installed");
    runCommand(state, "puttygen " + files().putty.string() + " -O public-openssh --old-passphrase " +
                          files().passwordFile.string());
}
BENCHMARK(Command_PuttygenPublicOpenSsh)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
