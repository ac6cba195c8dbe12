// RFC 9106. Work memory: m' = 4p floor(m / 4p) blocks of 1024 bytes in one allocation, the block
// of lane l at column c being block c p + l.
#include "sdk/crypto/argon2.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/blake2b.h"

#include <cstring>
#include <memory>
#include <new>

namespace sarvik {

namespace {

using byteorder::rotr64;

const uint32_t kVersion = 0x13;
const uint32_t kSlices = 4;
const uint32_t kAddressesPerBlock = 128;

struct Block {
    uint64_t v[128];
};

// The BlaMka mixing of BLAKE2b's G with the multiplication term 2 lo(a) lo(b).
inline uint64_t blamka(uint64_t a, uint64_t b) {
    return a + b + 2 * (a & 0xFFFFFFFF) * (b & 0xFFFFFFFF);
}

inline void gb(uint64_t &a, uint64_t &b, uint64_t &c, uint64_t &d) {
    a = blamka(a, b);
    d = rotr64(d ^ a, 32);
    c = blamka(c, d);
    b = rotr64(b ^ c, 24);
    a = blamka(a, b);
    d = rotr64(d ^ a, 16);
    c = blamka(c, d);
    b = rotr64(b ^ c, 63);
}

// The permutation P over 16 words at the given offsets of v (a row or a column of the block).
inline void permute(uint64_t *v, const int (&at)[16]) {
    gb(v[at[0]], v[at[4]], v[at[8]], v[at[12]]);
    gb(v[at[1]], v[at[5]], v[at[9]], v[at[13]]);
    gb(v[at[2]], v[at[6]], v[at[10]], v[at[14]]);
    gb(v[at[3]], v[at[7]], v[at[11]], v[at[15]]);
    gb(v[at[0]], v[at[5]], v[at[10]], v[at[15]]);
    gb(v[at[1]], v[at[6]], v[at[11]], v[at[12]]);
    gb(v[at[2]], v[at[7]], v[at[8]], v[at[13]]);
    gb(v[at[3]], v[at[4]], v[at[9]], v[at[14]]);
}

// The word offsets of row 0 (16 consecutive words) and of column 0 (word pairs 16 apart); the
// other rows and columns are these shifted by 16 i and 2 i.
const int kRow[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const int kColumn[16] = {0, 1, 16, 17, 32, 33, 48, 49, 64, 65, 80, 81, 96, 97, 112, 113};

// The compression G: out = P(x xor y) xor x xor y, also xored with out's old value when withXor
// (the passes after the first). r and t are scratch blocks, which the caller wipes.
void compress(const Block &x, const Block &y, Block &out, bool withXor, Block &r, Block &t) {
    for (int i = 0; i < 128; ++i)
        t.v[i] = r.v[i] = x.v[i] ^ y.v[i];
    for (int row = 0; row < 8; ++row)
        permute(t.v + 16 * row, kRow);
    for (int col = 0; col < 8; ++col)
        permute(t.v + 2 * col, kColumn);
    if (withXor) {
        for (int i = 0; i < 128; ++i)
            out.v[i] ^= t.v[i] ^ r.v[i];
    } else {
        for (int i = 0; i < 128; ++i)
            out.v[i] = t.v[i] ^ r.v[i];
    }
}

// The variable-length hash H'(T, X): BLAKE2b of LE32(T) || X when T <= 64, else a chain of
// 64-byte hashes of which each gives its first 32 bytes and the last all it has.
void hashPrime(uint8_t *out, uint32_t outLen, const uint8_t *in, uint32_t inLen) {
    uint8_t len[4];
    byteorder::store32le(len, outLen);
    _svBlake2b h;
    h.init(outLen <= 64 ? outLen : 64, nullptr, 0);
    h.update(len, 4);
    h.update(in, inLen);
    if (outLen <= 64) {
        h.final(out);
        return;
    }
    uint8_t v[64];
    h.final(v);
    uint32_t left = outLen;
    while (left > 64) {
        std::memcpy(out, v, 32);
        out += 32;
        left -= 32;
        h.init(left <= 64 ? left : 64, nullptr, 0);
        h.update(v, 64);
        h.final(v);
    }
    std::memcpy(out, v, left);
    secureWipe(v, sizeof(v));
}

void loadBlock(Block &b, const uint8_t *bytes) {
    for (int i = 0; i < 128; ++i)
        b.v[i] = byteorder::load64le(bytes + 8 * i);
}

// The state of one derivation.
class Fill {
public:
    Fill(const Argon2Params &p, Block *memory, uint32_t segmentLength)
        : m_p(p), m_memory(memory), m_lanes(p.parallelism), m_segment(segmentLength),
          m_laneLength(segmentLength * kSlices) {}
    ~Fill() {
        secureWipe(&m_r, sizeof(m_r));
        secureWipe(&m_t, sizeof(m_t));
    }
    Fill(const Fill &) = delete;
    Fill &operator=(const Fill &) = delete;

    Block &at(uint32_t lane, uint32_t column) { return m_memory[static_cast<size_t>(column) * m_lanes + lane]; }

    void firstBlocks(const uint8_t h0[64]) {
        uint8_t seed[72], bytes[1024];
        std::memcpy(seed, h0, 64);
        for (uint32_t lane = 0; lane < m_lanes; ++lane)
            for (uint32_t column = 0; column < 2; ++column) {
                byteorder::store32le(seed + 64, column);
                byteorder::store32le(seed + 68, lane);
                hashPrime(bytes, sizeof(bytes), seed, sizeof(seed));
                loadBlock(at(lane, column), bytes);
            }
        secureWipe(seed, sizeof(seed));
        secureWipe(bytes, sizeof(bytes));
    }

    void run() {
        for (uint32_t pass = 0; pass < m_p.passes; ++pass)
            for (uint32_t slice = 0; slice < kSlices; ++slice)
                for (uint32_t lane = 0; lane < m_lanes; ++lane)
                    segment(pass, slice, lane);
    }

private:
    bool independentAddressing(uint32_t pass, uint32_t slice) const {
        return m_p.type == ARGON2_TYPE_I || (m_p.type == ARGON2_TYPE_ID && pass == 0 && slice < 2);
    }

    // The column of the reference block in lane refLane for block `index` of the segment.
    uint32_t referenceColumn(uint32_t pass, uint32_t slice, uint32_t index, uint32_t j1, bool sameLane) const {
        // The blocks it may refer to: those finished in the last three segments (all so far in
        // the first pass), and in its own lane those of this segment but the previous block.
        int64_t area;
        if (pass == 0 && slice == 0) {
            area = static_cast<int64_t>(index) - 1;
        } else {
            const int64_t finished =
                pass == 0 ? static_cast<int64_t>(slice) * m_segment : static_cast<int64_t>(m_laneLength) - m_segment;
            area = finished + (sameLane ? static_cast<int64_t>(index) - 1 : (index == 0 ? -1 : 0));
        }
        const uint64_t x = (static_cast<uint64_t>(j1) * j1) >> 32;
        const uint64_t size = static_cast<uint64_t>(area);
        const uint64_t relative = size - 1 - ((size * x) >> 32);
        const uint64_t start = pass == 0 || slice == kSlices - 1 ? 0 : static_cast<uint64_t>(slice + 1) * m_segment;
        return static_cast<uint32_t>((start + relative) % m_laneLength);
    }

    void nextAddresses(Block &addresses, Block &input, const Block &zero) {
        input.v[6]++;
        compress(zero, input, addresses, false, m_r, m_t);
        compress(zero, addresses, addresses, false, m_r, m_t);
    }

    void segment(uint32_t pass, uint32_t slice, uint32_t lane) {
        const bool independent = independentAddressing(pass, slice);
        Block zero = {}, input = {}, addresses = {};
        if (independent) {
            input.v[0] = pass;
            input.v[1] = lane;
            input.v[2] = slice;
            input.v[3] = static_cast<uint64_t>(m_laneLength) * m_lanes;
            input.v[4] = m_p.passes;
            input.v[5] = static_cast<uint64_t>(m_p.type);
        }
        uint32_t first = 0;
        if (pass == 0 && slice == 0) {
            first = 2; // the first two columns are made from H0
            if (independent) nextAddresses(addresses, input, zero);
        }
        for (uint32_t index = first; index < m_segment; ++index) {
            const uint32_t column = slice * m_segment + index;
            const Block &prev = at(lane, column == 0 ? m_laneLength - 1 : column - 1);
            uint64_t pseudoRandom;
            if (independent) {
                if (index % kAddressesPerBlock == 0) nextAddresses(addresses, input, zero);
                pseudoRandom = addresses.v[index % kAddressesPerBlock];
            } else {
                pseudoRandom = prev.v[0];
            }
            uint32_t refLane = static_cast<uint32_t>((pseudoRandom >> 32) % m_lanes);
            if (pass == 0 && slice == 0) refLane = lane;
            const uint32_t refColumn =
                referenceColumn(pass, slice, index, static_cast<uint32_t>(pseudoRandom), refLane == lane);
            compress(prev, at(refLane, refColumn), at(lane, column), pass != 0, m_r, m_t);
        }
        secureWipe(&addresses, sizeof(addresses));
    }

    const Argon2Params &m_p;
    Block *m_memory;
    uint32_t m_lanes, m_segment, m_laneLength;
    Block m_r, m_t; // the compression's scratch
};

// The parameter checks, made before anything is allocated; true when the derivation may run.
bool checkParams(const Argon2Params &p, LogBase &log) {
    if (p.type < ARGON2_TYPE_D || p.type > ARGON2_TYPE_ID) {
        log.logError("Unknown Argon2 type.");
        log.logDataLong("type", p.type);
        return false;
    }
    if (p.parallelism < 1 || p.parallelism > kArgon2MaxLanes) {
        log.logError("Argon2 parallelism must be 1 to 16777215.");
        log.logDataUint("parallelism", p.parallelism);
        return false;
    }
    if (static_cast<uint64_t>(p.memoryKiB) < 8 * static_cast<uint64_t>(p.parallelism)) {
        log.logError("Argon2 memory must be at least 8 KiB per lane.");
        log.logDataUint("memoryKiB", p.memoryKiB);
        return false;
    }
    if (p.memoryKiB > kArgon2MaxMemoryKiB) {
        log.logError("Argon2 memory is above the 1 GiB limit.");
        log.logDataUint("memoryKiB", p.memoryKiB);
        return false;
    }
    if (p.passes < 1) {
        log.logError("Argon2 needs at least one pass.");
        return false;
    }
    if (p.tagLength < 4 || p.tagLength > kArgon2MaxTagLength) {
        log.logError("Argon2 tag length must be 4 to 65536 bytes.");
        log.logDataUint("tagLength", p.tagLength);
        return false;
    }
    return true;
}

void hashLe32(_svBlake2b &h, uint32_t v) {
    uint8_t le[4];
    byteorder::store32le(le, v);
    h.update(le, 4);
}

void hashLengthAndBytes(_svBlake2b &h, const uint8_t *bytes, uint32_t len) {
    hashLe32(h, len);
    if (len) h.update(bytes, len);
}

// The work memory, wiped before it is released.
struct WorkMemory {
    explicit WorkMemory(size_t n) : blocks(new (std::nothrow) Block[n]), count(n) {}
    ~WorkMemory() {
        if (blocks) secureWipe(blocks.get(), count * sizeof(Block));
    }
    std::unique_ptr<Block[]> blocks;
    size_t count;
};

} // namespace

bool argon2Derive(const uint8_t *password, uint32_t passwordLength, const uint8_t *salt, uint32_t saltLength,
                  const Argon2Params &params, DataBuffer &out, LogBase &log) {
    LogContextExitor logCtx(log, "argon2");
    out.secureClear();
    out.setSecure(true);
    if (!checkParams(params, log)) return false;
    const uint64_t lanes = params.parallelism;
    const uint32_t segmentLength = static_cast<uint32_t>(params.memoryKiB / (kSlices * lanes));
    WorkMemory memory(static_cast<size_t>(segmentLength) * kSlices * lanes);
    if (!memory.blocks) {
        log.logError("Failed to allocated blocks.");
        return false;
    }
    uint8_t *tag = out.getAppendPtr(params.tagLength);
    if (tag == nullptr) {
        log.logError("Unable to allocate keys blob.");
        return false;
    }

    uint8_t h0[64];
    {
        _svBlake2b h;
        h.init(64, nullptr, 0);
        const uint32_t words[6] = {params.parallelism, params.tagLength, params.memoryKiB,
                                   params.passes,      kVersion,         static_cast<uint32_t>(params.type)};
        for (uint32_t w : words)
            hashLe32(h, w);
        hashLengthAndBytes(h, password, passwordLength);
        hashLengthAndBytes(h, salt, saltLength);
        hashLengthAndBytes(h, params.secret, params.secretLength);
        hashLengthAndBytes(h, params.associatedData, params.associatedLength);
        h.final(h0);
    }
    Fill fill(params, memory.blocks.get(), segmentLength);
    fill.firstBlocks(h0);
    secureWipe(h0, sizeof(h0));
    fill.run();

    // The tag: H' of the xor of every lane's last block.
    Block last = fill.at(0, segmentLength * kSlices - 1);
    for (uint32_t lane = 1; lane < lanes; ++lane)
        for (int i = 0; i < 128; ++i)
            last.v[i] ^= fill.at(lane, segmentLength * kSlices - 1).v[i];
    uint8_t bytes[1024];
    for (int i = 0; i < 128; ++i)
        byteorder::store64le(bytes + 8 * i, last.v[i]);
    hashPrime(tag, params.tagLength, bytes, sizeof(bytes));
    out.addToSize(params.tagLength);
    secureWipe(&last, sizeof(last));
    secureWipe(bytes, sizeof(bytes));
    return true;
}

bool argon2(XString &password, const DataBuffer &salt, int type, uint32_t memoryKiB, uint32_t passes,
            uint32_t parallelism, uint32_t tagLength, DataBuffer &out, LogBase &log) {
    Argon2Params params;
    params.type = type;
    params.memoryKiB = memoryKiB;
    params.passes = passes;
    params.parallelism = parallelism;
    params.tagLength = tagLength;
    const char *ansi = password.getAnsi();
    return argon2Derive(reinterpret_cast<const uint8_t *>(ansi), password.getSizeAnsi(), salt.getData(), salt.getSize(),
                        params, out, log);
}

} // namespace sarvik
