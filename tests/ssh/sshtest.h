// Shared by the SSH tests: the Python peers' modules, the last JSON object a log gathered, a
// packet reader over bytes in memory, and the system accounts of the login tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/ssh/sshpacket.h"

namespace sshtest {

// Whether Debian's Python (the peers' interpreter) can import the module.
inline bool pythonHas(const std::string &module) {
    return std::system(("/usr/bin/python3 -c 'import " + module + "' 2>/dev/null").c_str()) == 0;
}

#define SKIP_WITHOUT_MODULE(module)                                                                                    \
    do {                                                                                                               \
        if (!sshtest::pythonHas(module)) {                                                                             \
            SKIP_OR_FAIL() << "python3-" << module << " is not installed (scripts/setup installs it)";                 \
        }                                                                                                              \
    } while (0)

inline std::string lastJson(sarvik::LogBase &log) {
    sarvik::XString text;
    static_cast<sarvik::ClsJsonObject *>(log.getLastJsonData())->getAsString(text);
    return text.getUtf8();
}

// A packet reader over a copy of the given bytes.
class MemorySource : public sarvik::SshPacketSource {
public:
    explicit MemorySource(const sarvik::DataBuffer &wire) : m_data(wire.getData(), wire.getData() + wire.getSize()) {}
    bool readFirstBlock(uint8_t *dest, uint32_t n, sarvik::LogBase &) override {
        if (m_data.size() - m_pos < n) return false;
        std::memcpy(dest, m_data.data() + m_pos, n);
        m_pos += n;
        return true;
    }
    bool readRemainder(uint32_t n, sarvik::DataBuffer &out, sarvik::LogBase &) override {
        if (m_data.size() - m_pos < n || !out.append(m_data.data() + m_pos, n)) return false;
        m_pos += n;
        return true;
    }
    bool atEnd() const { return m_pos == m_data.size(); }

private:
    std::vector<uint8_t> m_data;
    size_t m_pos = 0;
};

// Creates the account when missing and sets its password from the given bytes (crypt(3) hash), and
// marks the password expired when asked, under a lock: the test flavours run side by side.
inline bool makeAccount(const char *user, const std::string &passwordBytes, bool expired = false) {
    const std::string base = "/tmp/sarvik-account-" + std::to_string(getpid());
    {
        std::ofstream f(base + ".pw", std::ios::binary);
        f << passwordBytes;
    }
    const std::string hash = testsupport::runCommand("openssl passwd -6 -in " + base + ".pw");
    std::remove((base + ".pw").c_str());
    if (hash.size() < 10) return false;
    {
        std::ofstream f(base + ".sh");
        f << "exec 9>/tmp/sarvik-ssh-accounts.lock\nflock 9\n"
          << "id " << user << " >/dev/null 2>&1 || useradd -M -s /bin/sh " << user << " || exit 1\n"
          << "echo '" << user << ":" << hash.substr(0, hash.find('\n')) << "' | chpasswd -e\n"
          << (expired ? std::string("chage -d 0 ") + user + "\n" : std::string());
    }
    const bool ok = std::system(("sh " + base + ".sh").c_str()) == 0;
    std::remove((base + ".sh").c_str());
    return ok;
}

} // namespace sshtest
