/*
 * Creates a root and a server certificate with the openssl tool, runs openssl s_server as a child
 * process and offers it as one shared instance. The constructor fills a temporary folder, forks
 * and polls the port; up tells whether all of it worked. trustWwwRoot goes through wwwServer too,
 * so asking for trust starts the server if that has not happened yet.
 */
#include "benchtls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "benchnet.h"
#include "benchtrust.h"

namespace benchtls {

WwwServer::WwwServer() {
    char tmpl[] = "/tmp/sarvik-tls-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_dir = tmpl;
    {
        std::ofstream big(m_dir + "/big.bin", std::ios::binary);
        const std::string block(1 << 20, 'b');
        // 64 MiB in blocks of 1 MiB, so 64 writes.
        for (size_t i = 0; i < kBigBytes / block.size(); ++i)
            big << block;
    }
    const std::string cmds =
        "cd " + m_dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 2 -subj /CN=BenchRoot -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign"
        " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > srv.ext"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
        " -extfile srv.ext";
    if (std::system(("(" + cmds + ") >/dev/null 2>&1").c_str()) != 0) return;
    m_port = benchnet::freePort();
    m_pid = fork();
    if (m_pid == 0) {
        if (chdir(m_dir.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const std::string accept = "127.0.0.1:" + std::to_string(m_port);
        execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", "srv.pem", "-key", "srv.key",
               "-WWW", "-quiet", static_cast<char *>(nullptr));
        // Reached only when execlp failed; _exit ends the child without running the exit handlers
        // it inherited from the benchmark process.
        _exit(127);
    }
    // Waits up to about five seconds, 500 tries 10 ms apart, since the child needs time to start
    // listening.
    for (int i = 0; i < 500; ++i) {
        if (benchnet::accepts(m_port)) {
            m_up = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

WwwServer::~WwwServer() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
}

WwwServer &wwwServer() {
    static WwwServer s;
    return s;
}

bool trustWwwRoot() {
    static const bool trusted = benchtrust::trustRootFile(wwwServer().file("ca.pem"));
    return trusted;
}

} // namespace benchtls
