// Internal to the codecs: output gathered in a fixed local block and appended to a StringBuffer or
// DataBuffer whenever the block fills, so that long inputs cost few appends.
#pragma once

#include <cstdint>

#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

inline bool appendChunk(DataBuffer &out, const uint8_t *p, uint32_t n) {
    return out.append(p, n);
}
inline bool appendChunk(StringBuffer &out, const uint8_t *p, uint32_t n) {
    return out.appendN(p, n);
}

// Whether what passes through the chunk must be wiped from it; other sinks hold nothing secret.
template <class Out> bool chunkOutputIsSecure(const Out &) {
    return false;
}
inline bool chunkOutputIsSecure(const DataBuffer &out) {
    return out.isSecure();
}
inline bool chunkOutputIsSecure(const StringBuffer &out) {
    return out.isSecure();
}

template <class Out, uint32_t N> class ChunkWriter {
public:
    explicit ChunkWriter(Out &out) : m_out(out) {}
    // A secure output's bytes (a PIN being unescaped, say) must not stay behind on the stack.
    ~ChunkWriter() {
        flush();
        if (chunkOutputIsSecure(m_out)) secureWipe(m_chunk, N);
    }
    ChunkWriter(const ChunkWriter &) = delete;
    ChunkWriter &operator=(const ChunkWriter &) = delete;

    // Room for `need` more bytes (need <= N); report what was written with commit.
    uint8_t *reserve(uint32_t need) {
        if (m_used + need > N) flush();
        return m_chunk + m_used;
    }
    void commit(uint32_t n) { m_used += n; }
    void put(uint8_t b) {
        *reserve(1) = b;
        ++m_used;
    }
    // A UTF-16LE code unit: the low 16 bits of unit.
    void putUtf16Le(uint32_t unit) {
        uint8_t *p = reserve(2);
        p[0] = static_cast<uint8_t>(unit);
        p[1] = static_cast<uint8_t>(unit >> 8);
        commit(2);
    }
    // Appends what is waiting; false once any append has failed, after which nothing more is
    // appended (a stream must not go on past a lost chunk).
    bool flush() {
        if (m_used && m_ok && !appendChunk(m_out, m_chunk, m_used)) m_ok = false;
        m_used = 0;
        return m_ok;
    }
    bool ok() const { return m_ok; }

private:
    Out &m_out;
    uint8_t m_chunk[N];
    uint32_t m_used = 0;
    bool m_ok = true;
};

} // namespace sarvik
