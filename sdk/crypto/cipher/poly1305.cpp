/*
 * Computes a one-time message tag as a polynomial in r modulo 2^130 - 5, with h as the running
 * value. After init, update gathers bytes into 16-byte blocks and passes whole runs to wideBlocks,
 * which gives long runs to a vector kernel and the rest to the scalar loop; finalize pads the last
 * partial block, reduces h and adds the pad. All paths keep h in the same 44/44/42-bit limbs, so
 * they can follow one another within a message. The power tables are built from r on first use.
 */
#include "sdk/crypto/cipher/poly1305.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/crypto/cipher/chachacore.h"

#include <cstring>

namespace sarvik {

namespace {

typedef unsigned __int128 u128;

// a * b mod 2^130 - 5 in 44-bit limbs, carried so that every limb fits its width.
void mulMod(const uint64_t a[3], const uint64_t b[3], uint64_t c[3]) {
    // Limbs whose indexes add up to 3 have a product of weight 2^132 = 4 * 2^130, which is 4 * 5 =
    // 20 modulo 2^130 - 5.
    const uint64_t s1 = b[1] * 20, s2 = b[2] * 20;
    u128 d0 = (u128)a[0] * b[0] + (u128)a[1] * s2 + (u128)a[2] * s1;
    u128 d1 = (u128)a[0] * b[1] + (u128)a[1] * b[0] + (u128)a[2] * s2;
    u128 d2 = (u128)a[0] * b[2] + (u128)a[1] * b[1] + (u128)a[2] * b[0];
    d1 += static_cast<uint64_t>(d0 >> 44);
    d2 += static_cast<uint64_t>(d1 >> 44);
    uint64_t c0 = (static_cast<uint64_t>(d0) & kPolyMask44) + static_cast<uint64_t>(d2 >> 42) * 5;
    uint64_t c1 = (static_cast<uint64_t>(d1) & kPolyMask44) + (c0 >> 44);
    // The inputs have all been read by now, so c may be the same array as a, as the power loops
    // have it.
    c[0] = c0 & kPolyMask44;
    c[1] = c1 & kPolyMask44;
    c[2] = (static_cast<uint64_t>(d2) & kPolyMask42) + (c1 >> 44);
}

void toLimbs26(const uint64_t h[3], uint32_t out[5]) {
    const uint64_t m26 = 0x3ffffff;
    out[0] = static_cast<uint32_t>(h[0] & m26);
    // Bits 26 to 51: 18 from the first limb and 8 from the second. The limbs must be carried
    // beforehand, or the OR would mix overlapping bits.
    out[1] = static_cast<uint32_t>(((h[0] >> 26) | (h[1] << 18)) & m26);
    out[2] = static_cast<uint32_t>((h[1] >> 8) & m26);
    out[3] = static_cast<uint32_t>(((h[1] >> 34) | (h[2] << 10)) & m26);
    out[4] = static_cast<uint32_t>(h[2] >> 16);
}

} // namespace

// Also covers an object dropped before finalize, and the buffered text, which finalize leaves in
// place.
_svPoly1305::~_svPoly1305() {
    secureWipe(m_r, sizeof(m_r));
    secureWipe(m_h, sizeof(m_h));
    secureWipe(m_pad, sizeof(m_pad));
    secureWipe(m_buffer, sizeof(m_buffer));
    secureWipe(m_rPowers, sizeof(m_rPowers));
    secureWipe(m_rPowers44, sizeof(m_rPowers44));
}

void _svPoly1305::init(const uint8_t *key) {
    if (key == nullptr) return;
    const uint64_t t0 = byteorder::load64le(key), t1 = byteorder::load64le(key + 8);
    // r clamped by 0x0ffffffc0ffffffc0ffffffc0fffffff, split into limbs.
    m_r[0] = t0 & 0xffc0fffffffull;
    m_r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffull;
    m_r[2] = (t1 >> 24) & 0x00ffffffc0full;
    m_h[0] = m_h[1] = m_h[2] = 0;
    m_pad[0] = byteorder::load64le(key + 16);
    m_pad[1] = byteorder::load64le(key + 24);
    m_fill = 0;
    // The tables belong to the old r; dropping the flags makes the next wide run rebuild them.
    m_havePowers = false;
    m_havePowers44 = false;
}

// Long runs go sixteen or eight lanes wide; h enters and leaves in 44-bit limbs.
void _svPoly1305::wideBlocks(const uint8_t *m, size_t bytes) {
    // Rounds down to whole 256-byte steps: of 1008 bytes, 768 go here and 240 stay. The rest is
    // under 256, so the AVX2 branch is not taken after this one.
    const size_t widest = cpuHas(CPU_IFMA) && bytes >= 256 ? bytes & ~static_cast<size_t>(255) : 0;
    if (widest > 0) {
        if (!m_havePowers44) {
            uint64_t p[3] = {m_r[0], m_r[1], m_r[2]};
            for (unsigned k = 0; k < 16; ++k) {
                std::memcpy(m_rPowers44[k], p, sizeof(p));
                mulMod(p, m_r, p);
            }
            secureWipe(p, sizeof(p));
            m_havePowers44 = true;
        }
        poly1305simd::blocksIfma(m_h, m_rPowers44, m, widest / 16);
        m += widest;
        bytes -= widest;
    }
    // Without IFMA, 1008 bytes give 896 here (seven steps of 128) and leave 112 to the scalar
    // loop.
    const size_t wide = cpuHas(CPU_AVX2) && bytes >= 256 ? bytes & ~static_cast<size_t>(127) : 0;
    if (wide > 0) {
        makeAvx2Powers();
        poly1305simd::blocksAvx2(m_h, m_rPowers, m, wide / 16);
    }
    blocks(m + wide, bytes - wide, 1ull << 40);
}

void _svPoly1305::makeAvx2Powers() {
    if (m_havePowers) return;
    uint64_t p[3] = {m_r[0], m_r[1], m_r[2]};
    toLimbs26(p, m_rPowers[0]);
    for (unsigned k = 1; k < 8; ++k) {
        mulMod(p, m_r, p);
        toLimbs26(p, m_rPowers[k]);
    }
    secureWipe(p, sizeof(p));
    m_havePowers = true;
}

// Where AVX-512 is out, the AVX2 ChaCha20 kernel runs Poly1305's lanes between its rounds: the
// multiplications and the rounds' additions, shifts and shuffles then share the core.
size_t _svPoly1305::chachaXorAndUpdate(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t blocks,
                                       bool encrypt) {
    // Waiting bytes come before this text in the message, so the kernel cannot start until they
    // are absorbed; 0 leaves all the blocks to the caller.
    if (m_fill > 0 || blocks < 8 || !cpuHas(CPU_AVX2) || cpuHas(CPU_AVX512)) return 0;
    makeAvx2Powers();
    return chachasimd::xorBlocksPolyAvx2(state, m_h, m_rPowers, in, out, blocks, encrypt);
}

// h = (h + m) * r mod 2^130 - 5 for each 16-byte block; hibit is 2^128 in the top limb.
void _svPoly1305::blocks(const uint8_t *m, size_t bytes, uint64_t hibit) {
    const uint64_t r0 = m_r[0], r1 = m_r[1], r2 = m_r[2];
    const uint64_t s1 = r1 * 20, s2 = r2 * 20; // 2^130 = 5 and limbs that overflow by 2 bits
    uint64_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2];
    for (; bytes >= 16; bytes -= 16, m += 16) {
        const uint64_t t0 = byteorder::load64le(m), t1 = byteorder::load64le(m + 8);
        h0 += t0 & kPolyMask44;
        h1 += ((t0 >> 44) | (t1 << 20)) & kPolyMask44;
        h2 += ((t1 >> 24) & kPolyMask42) | hibit;
        u128 d0 = (u128)h0 * r0 + (u128)h1 * s2 + (u128)h2 * s1;
        u128 d1 = (u128)h0 * r1 + (u128)h1 * r0 + (u128)h2 * s2;
        u128 d2 = (u128)h0 * r2 + (u128)h1 * r1 + (u128)h2 * r0;
        uint64_t c = static_cast<uint64_t>(d0 >> 44);
        h0 = static_cast<uint64_t>(d0) & kPolyMask44;
        d1 += c;
        c = static_cast<uint64_t>(d1 >> 44);
        h1 = static_cast<uint64_t>(d1) & kPolyMask44;
        d2 += c;
        c = static_cast<uint64_t>(d2 >> 42);
        h2 = static_cast<uint64_t>(d2) & kPolyMask42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= kPolyMask44;
        // The carry stops here, so h1 may end slightly above 44 bits; the 128-bit products have
        // room for that, and finalize settles it.
        h1 += c;
    }
    m_h[0] = h0;
    m_h[1] = h1;
    m_h[2] = h2;
}

bool _svPoly1305::update(const uint8_t *data, size_t length) {
    if (data == nullptr || length == 0) return true;
    if (m_fill > 0) {
        // With 5 bytes waiting and 30 given, 11 fill the block, 16 go straight through and 3 are
        // kept.
        const size_t take = length < 16 - m_fill ? length : 16 - m_fill;
        std::memcpy(m_buffer + m_fill, data, take);
        m_fill += take;
        data += take;
        length -= take;
        if (m_fill < 16) return true;
        blocks(m_buffer, 16, 1ull << 40);
        m_fill = 0;
    }
    const size_t whole = length & ~static_cast<size_t>(15);
    wideBlocks(data, whole);
    std::memcpy(m_buffer, data + whole, length - whole);
    m_fill = length - whole;
    return true;
}

bool _svPoly1305::finalize(uint8_t *tag) {
    if (tag == nullptr) return false;
    if (m_fill > 0) {
        // The closing 1 lies inside the block and replaces the 2^128 bit, so hibit is 0 below.
        // m_fill is at most 15 here, which keeps the index in range.
        m_buffer[m_fill] = 1;
        std::memset(m_buffer + m_fill + 1, 0, 15 - m_fill);
        blocks(m_buffer, 16, 0);
        m_fill = 0;
    }
    uint64_t h0 = m_h[0], h1 = m_h[1], h2 = m_h[2], c;
    // Carry fully (twice round), then subtract p when h >= p, without a branch.
    for (int i = 0; i < 2; ++i) {
        c = h1 >> 44;
        h1 &= kPolyMask44;
        h2 += c;
        c = h2 >> 42;
        h2 &= kPolyMask42;
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= kPolyMask44;
        h1 += c;
    }
    uint64_t g0 = h0 + 5;
    c = g0 >> 44;
    g0 &= kPolyMask44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44;
    g1 &= kPolyMask44;
    // g is h + 5 - 2^130, that is h - p. For h < p the subtraction wraps and sets the top bit,
    // which the next line turns into a mask of zeros.
    const uint64_t g2 = h2 + c - (1ull << 42);
    const uint64_t useG = (g2 >> 63) - 1; // all ones when h + 5 - 2^130 did not go negative
    h0 = (h0 & ~useG) | (g0 & useG);
    h1 = (h1 & ~useG) | (g1 & useG);
    h2 = (h2 & ~useG) | (g2 & useG & kPolyMask42);
    // h + s modulo 2^128.
    const uint64_t s0 = m_pad[0], s1 = m_pad[1];
    h0 += s0 & kPolyMask44;
    c = h0 >> 44;
    h0 &= kPolyMask44;
    h1 += (((s0 >> 44) | (s1 << 20)) & kPolyMask44) + c;
    c = h1 >> 44;
    h1 &= kPolyMask44;
    h2 += ((s1 >> 24) & kPolyMask42) + c;
    h2 &= kPolyMask42;
    byteorder::store64le(tag, h0 | (h1 << 44));
    // h2 starts at bit 88 and the shift by 24 keeps its low 40 bits, so everything from 2^128 up
    // falls away.
    byteorder::store64le(tag + 8, (h1 >> 20) | (h2 << 24));
    secureWipe(m_r, sizeof(m_r));
    secureWipe(m_h, sizeof(m_h));
    secureWipe(m_pad, sizeof(m_pad));
    secureWipe(m_rPowers, sizeof(m_rPowers));
    secureWipe(m_rPowers44, sizeof(m_rPowers44));
    m_havePowers = false;
    m_havePowers44 = false;
    return true;
}

} // namespace sarvik
