// The portable Montgomery form (64-bit limbs, 128-bit products) and the helpers every form shares.
#include "sdk/pubkey/montgomery.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"

#include <cstring>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace sarvik {

namespace montgomery {

namespace {

// a - b - borrow into d; the borrow out. The x86-64 form is one subtract-with-borrow.
inline unsigned char subBorrow(unsigned char borrow, uint64_t a, uint64_t b, uint64_t &d) {
#if defined(__x86_64__)
    unsigned long long r;
    borrow = _subborrow_u64(borrow, a, b, &r);
    d = r;
    return borrow;
#else
    // The 128-bit difference wraps when it is negative, which sets bit 64: 0 - 1 - 0 gives a low
    // word of all ones and a borrow of 1.
    const unsigned __int128 r = static_cast<unsigned __int128>(a) - b - borrow;
    d = static_cast<uint64_t>(r);
    return static_cast<unsigned char>((r >> 64) & 1);
#endif
}

} // namespace

// m_n holds the padded count, n + 8, so the clearing here and the wipe in the destructor cover the
// whole block, wherever the aligned part begins.
SecureWords::SecureWords(int64_t n) : m_n(n + 8), m_block(newUint64Array(n + 8)), m_aligned(nullptr) {
    if (!m_block) return;
    memset(m_block, 0, static_cast<size_t>(m_n) * sizeof(uint64_t));
    const uintptr_t at = reinterpret_cast<uintptr_t>(m_block);
    // A block at 16 past a 64-byte boundary skips 48 bytes, or 6 words, which the 8 spare words
    // cover. The outer % 64 turns a skip of 64 into 0 when the block is already aligned.
    m_aligned = m_block + ((64 - at % 64) % 64) / sizeof(uint64_t);
}

SecureWords::~SecureWords() {
    if (!m_block) return;
    secureWipe(m_block, static_cast<size_t>(m_n) * sizeof(uint64_t));
    deleteArray(m_block);
}

uint64_t negInverse(uint64_t p0) {
    uint64_t x = p0; // p0 p0 = 1 mod 8 for odd p0: three bits to start, doubled by each step
    // Five steps carry the 3 correct bits to 96, past the 64 needed, where four would stop at 48.
    // For p0 = 3 the first step gives 3 (2 - 9) = -21, and 3 * -21 = -63 is 1 mod 64.
    for (int i = 0; i < 5; ++i)
        x *= 2 - p0 * x;
    return 0 - x;
}

void subtractIfAtLeast(const uint64_t *a, uint64_t top, const uint64_t *p, int n, uint64_t *out) {
    // First whether a - p borrows past the top word, then the subtraction of p or of zero, so that
    // out may be a.
    unsigned char borrow = 0;
    uint64_t d;
    for (int j = 0; j < n; ++j)
        borrow = subBorrow(borrow, a[j], p[j], d);
    // The top bit of top - borrow is set only for top 0 with a borrow, that is a < p, and the mask
    // is then zero. With top 1 and a borrow the difference is 0, so p is subtracted and the second
    // pass's final borrow cancels top. One subtraction is enough only for a below 2p.
    const uint64_t take = valueBarrier(~(0 - ((top - borrow) >> 63)));
    borrow = 0;
    for (int j = 0; j < n; ++j)
        borrow = subBorrow(borrow, a[j], p[j] & take, out[j]);
}

void selectMasked(const uint64_t *table, int entries, int words, uint32_t index, uint64_t *out) {
    memset(out, 0, static_cast<size_t>(words) * sizeof(uint64_t));
    for (int k = 0; k < entries; ++k) {
        // Only a match makes the xor zero, and 0 - 1 wraps to 0xFFFFFFFF, whose top bit becomes a
        // mask of all ones. For index 5, k = 4 gives 1 - 1 = 0 and a zero mask. An index outside
        // the table leaves out all zero.
        const uint64_t take = valueBarrier(0 - static_cast<uint64_t>(((static_cast<uint32_t>(k) ^ index) - 1) >> 31));
        const uint64_t *e = table + static_cast<size_t>(k) * words;
        for (int j = 0; j < words; ++j)
            out[j] |= e[j] & take;
    }
}

int bitLength(const uint64_t *p, int n) {
    int bits = 64 * n;
    // A zero top limb would never end this loop. For n = 2 and a top limb of 1, 63 shifts give 128
    // - 63 = 65 bits.
    for (uint64_t top = p[n - 1]; !(top >> 63); top <<= 1)
        --bits;
    return bits;
}

void to52(const uint64_t *limbs, int n, uint64_t *out, int limbs52) {
    const uint64_t mask = (uint64_t(1) << 52) - 1;
    for (int i = 0; i < limbs52; ++i) {
        const int bit = 52 * i, w = bit / 64, s = bit % 64;
        uint64_t v = w < n ? limbs[w] >> s : 0;
        // Past s = 12 fewer than 52 bits remain in limb w. For i = 1, s is 52: 12 bits come from
        // limb 0 and 40 from limb 1, shifted up by 12.
        if (s > 12 && w + 1 < n) v |= limbs[w + 1] << (64 - s);
        out[i] = v & mask;
    }
}

void from52(const uint64_t *in, int limbs52, uint64_t *limbs, int n) {
    memset(limbs, 0, static_cast<size_t>(n) * sizeof(uint64_t));
    for (int i = 0; i < limbs52; ++i) {
        const int bit = 52 * i, w = bit / 64, s = bit % 64;
        // The pieces are joined by OR with no carry, so each input limb must already be below
        // 2^52.
        if (w < n) limbs[w] |= in[i] << s;
        if (s > 12 && w + 1 < n) limbs[w + 1] |= in[i] >> (64 - s);
    }
}

} // namespace montgomery

namespace {

typedef unsigned __int128 uint128;

// Word-by-word products with the reduction interleaved; every result is below p.
class PortableEngine : public MontEngine {
public:
    PortableEngine(const uint64_t *p, int n)
        : MontEngine(64 * n, n), m_n(n), m_rho(montgomery::negInverse(p[0])), m_words(2 * static_cast<int64_t>(n) + 2) {
        if (m_words.get()) memcpy(m_words.get(), p, static_cast<size_t>(n) * sizeof(uint64_t));
    }
    bool ok() const { return m_words.get() != nullptr; }

    void load(const uint64_t *limbs, uint64_t *out) const override { copy(limbs, out); }
    void store(const uint64_t *in, uint64_t *limbs) const override { copy(in, limbs); }
    void sqr(const uint64_t *a, uint64_t *out) override { mul(a, a, out); }
    bool reducesFully() const override { return true; }
    void select(const uint64_t *table, int entries, uint32_t index, uint64_t *out) const override {
        montgomery::selectMasked(table, entries, m_n, index, out);
    }

    void mul(const uint64_t *a, const uint64_t *b, uint64_t *out) override {
        const int n = m_n;
        const uint64_t *p = m_words.get();
        // The product builds up in the engine's own scratch, so out may be a or b, but one engine
        // cannot run two products at once.
        uint64_t *t = m_words.get() + n;
        memset(t, 0, static_cast<size_t>(n + 2) * sizeof(uint64_t));
        for (int i = 0; i < n; ++i) {
            uint128 c = 0;
            for (int j = 0; j < n; ++j) {
                // This cannot overflow: (2^64 - 1)^2 plus two further words of at most 2^64 - 1 is
                // exactly 2^128 - 1.
                c += static_cast<uint128>(a[j]) * b[i] + t[j];
                t[j] = static_cast<uint64_t>(c);
                c >>= 64;
            }
            c += t[n];
            t[n] = static_cast<uint64_t>(c);
            t[n + 1] = static_cast<uint64_t>(c >> 64);
            // m makes t + m p divisible by 2^64. The same in decimal digits: for p = 7 the
            // constant is 7, so t = 4 gives m = 8, and 4 + 56 = 60 ends in zero.
            const uint64_t m = t[0] * m_rho;
            // The low word of this sum is zero by the choice of m, so only its carry is kept, and
            // the loop below stores each word one place down, which is the division by 2^64.
            c = static_cast<uint128>(m) * p[0] + t[0];
            c >>= 64;
            for (int j = 1; j < n; ++j) {
                c += static_cast<uint128>(m) * p[j] + t[j];
                t[j - 1] = static_cast<uint64_t>(c);
                c >>= 64;
            }
            c += t[n];
            t[n - 1] = static_cast<uint64_t>(c);
            t[n] = t[n + 1] + static_cast<uint64_t>(c >> 64);
        }
        // For inputs below p the sum here is below 2p, so t[n] is at most 1 and one subtraction
        // gives the full reduction that reducesFully promises.
        montgomery::subtractIfAtLeast(t, t[n], p, n, out);
    }

private:
    void copy(const uint64_t *from, uint64_t *to) const {
        memmove(to, from, static_cast<size_t>(m_n) * sizeof(uint64_t));
    }

    int m_n;
    uint64_t m_rho;
    montgomery::SecureWords m_words; // the modulus, then n + 2 words of scratch
};

} // namespace

MontEngine *newMontEnginePortable(const uint64_t *p, int n) {
    return montgomery::created<PortableEngine>(p, n);
}

} // namespace sarvik
