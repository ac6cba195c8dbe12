// Shared by the SSH tests: the last JSON object a log gathered, and a packet reader over bytes in
// memory.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/ssh/sshpacket.h"

namespace sshtest {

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
