// Shared by the SSH tests: the Python peers' modules, the last JSON object a log gathered, and a
// packet reader over bytes in memory.
#pragma once

#include <cstdlib>
#include <cstring>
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

} // namespace sshtest
