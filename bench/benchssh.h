// OpenSSH sshd for the SSH benchmarks, and the login name they use.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace benchssh {

// sshd on loopback (tests/peers/sshd_peer.sh) in a folder of its own, with the user keys made there
// as the only authorized ones.
class Sshd {
public:
    // name: the folder's prefix; keys: ssh-keygen arguments of each user key ("-t ed25519 -f user_ed25519");
    // options: sshd settings ("Name=value") beyond the quiet log and the authorized keys.
    Sshd(const std::string &name, const std::vector<std::string> &keys, const std::vector<std::string> &options);
    ~Sshd();
    Sshd(const Sshd &) = delete;
    Sshd &operator=(const Sshd &) = delete;
    bool ok() const;
    int port() const { return m_port; }
    // A file of its folder (a user key).
    std::string file(const std::string &name) const { return (m_dir / name).string(); }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// The running user's login name.
std::string userName();

} // namespace benchssh
