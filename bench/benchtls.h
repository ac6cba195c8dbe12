// An openssl s_server for the TLS benchmarks, started on first use and stopped at exit.
#pragma once

#include <cstddef>
#include <string>

namespace benchtls {

// The size of big.bin, the file the server hands out.
constexpr size_t kBigBytes = 64u << 20;

// s_server serving a folder (-WWW) on 127.0.0.1 with big.bin and a certificate for localhost
// (RSA-2048) issued by a P-256 root of its own.
class WwwServer {
public:
    WwwServer();
    ~WwwServer();
    WwwServer(const WwwServer &) = delete;
    WwwServer &operator=(const WwwServer &) = delete;

    bool up() const { return m_up; }
    int port() const { return m_port; }
    std::string file(const std::string &name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
    int m_port = 0;
    int m_pid = -1;
    bool m_up = false;
};

WwwServer &wwwServer();
// The server's root becomes one this process trusts (once).
bool trustWwwRoot();

} // namespace benchtls
