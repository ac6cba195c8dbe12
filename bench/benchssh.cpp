/*
 * Generates user keys in a temporary folder, starts an sshd through a shell script and removes
 * both with the object. The constructor reports no error itself: when key generation fails it
 * returns early with m_pid at -1. Callers therefore have to ask ok before they use the port.
 */
#include "benchssh.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "benchnet.h"

namespace benchssh {

Sshd::Sshd(const std::string &name, const std::vector<std::string> &keys, const std::vector<std::string> &options)
    : m_dir(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    m_port = benchnet::freePort();
    const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/peers/sshd_peer.sh";
    const std::string dir = m_dir.string(), port = std::to_string(m_port);
    std::string make = "mkdir -p " + dir + " && cd " + dir;
    for (const std::string &k : keys)
        make += " && ssh-keygen -q -N '' " + k;
    // Only files matching user_*.pub are gathered, so the key arguments must name their files that
    // way.
    if (std::system((make + " && cat user_*.pub > authorized_keys").c_str()) != 0) return;
    std::vector<std::string> settings = {"LogLevel=ERROR", "StrictModes=no",
                                         "AuthorizedKeysFile=" + dir + "/authorized_keys"};
    settings.insert(settings.end(), options.begin(), options.end());
    // argv borrows the characters of script, dir, port and settings, so settings must be complete
    // before the loop below takes its pointers.
    std::vector<const char *> argv = {"/bin/sh", script.c_str(), dir.c_str(), port.c_str()};
    for (const std::string &s : settings) {
        argv.push_back("-o");
        argv.push_back(s.c_str());
    }
    argv.push_back(nullptr);
    m_pid = benchnet::spawnPeer(argv.data(), m_port);
}

Sshd::~Sshd() {
    benchnet::stopPeer(m_pid);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

bool Sshd::ok() const {
    return m_pid > 0 && benchnet::accepts(m_port);
}

std::string userName() {
    const passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "root";
}

} // namespace benchssh
