/*
 * Runs the AES instructions over the key schedules AesCore passes in, eight blocks at a time and
 * then singly. invertKeys builds the reversed schedule that the decrypting functions take, so it
 * must run before them. From 16 blocks up, all bulk functions but CBC encryption first call a
 * 256-bit routine if the CPU has VAES, then finish what it leaves. Chain and counter pass between
 * the two through the caller's buffer.
 */
#include "sdk/crypto/cipher/aesni.h"

#include "sdk/core/cpufeatures.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Enables these instruction sets for single functions, whatever the rest of the program is built
// for. Such functions may run only after a CPU check, which AesCore makes in setKey.
#define AES_TARGET __attribute__((target("aes,ssse3,sse4.1")))

namespace sarvik {
namespace aesni {

namespace {

// The aligned load faults unless the address is a multiple of 16; m_enc and m_dec are declared
// alignas(16) for it.
AES_TARGET inline __m128i loadKey(const uint8_t *rk, unsigned i) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(rk + 16 * i));
}

AES_TARGET inline __m128i loadu(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
AES_TARGET inline void storeu(uint8_t *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// AESENCLAST leaves out MixColumns, as the final round requires. Ten rounds are one XOR, nine
// AESENC and one AESENCLAST, using keys 0 to 10.
AES_TARGET inline __m128i encryptOne(const uint8_t *rk, unsigned rounds, __m128i b) {
    b = _mm_xor_si128(b, loadKey(rk, 0));
    for (unsigned r = 1; r < rounds; ++r)
        b = _mm_aesenc_si128(b, loadKey(rk, r));
    return _mm_aesenclast_si128(b, loadKey(rk, rounds));
}

// Reads dk forwards, since invertKeys has already put the keys in order of use.
AES_TARGET inline __m128i decryptOne(const uint8_t *dk, unsigned rounds, __m128i b) {
    b = _mm_xor_si128(b, loadKey(dk, 0));
    for (unsigned r = 1; r < rounds; ++r)
        b = _mm_aesdec_si128(b, loadKey(dk, r));
    return _mm_aesdeclast_si128(b, loadKey(dk, rounds));
}

// A new AESENC can start before the previous one has finished, so eight independent blocks per
// round hide its latency.
AES_TARGET inline void encrypt8(const uint8_t *rk, unsigned rounds, __m128i b[8]) {
    const __m128i k0 = loadKey(rk, 0);
#pragma GCC unroll 8
    for (unsigned i = 0; i < 8; ++i)
        b[i] = _mm_xor_si128(b[i], k0);
    for (unsigned r = 1; r < rounds; ++r) {
        const __m128i k = loadKey(rk, r);
#pragma GCC unroll 8
        for (unsigned i = 0; i < 8; ++i)
            b[i] = _mm_aesenc_si128(b[i], k);
    }
    const __m128i kl = loadKey(rk, rounds);
#pragma GCC unroll 8
    for (unsigned i = 0; i < 8; ++i)
        b[i] = _mm_aesenclast_si128(b[i], kl);
}

AES_TARGET inline void decrypt8(const uint8_t *dk, unsigned rounds, __m128i b[8]) {
    const __m128i k0 = loadKey(dk, 0);
#pragma GCC unroll 8
    for (unsigned i = 0; i < 8; ++i)
        b[i] = _mm_xor_si128(b[i], k0);
    for (unsigned r = 1; r < rounds; ++r) {
        const __m128i k = loadKey(dk, r);
#pragma GCC unroll 8
        for (unsigned i = 0; i < 8; ++i)
            b[i] = _mm_aesdec_si128(b[i], k);
    }
    const __m128i kl = loadKey(dk, rounds);
#pragma GCC unroll 8
    for (unsigned i = 0; i < 8; ++i)
        b[i] = _mm_aesdeclast_si128(b[i], kl);
}

// Counter blocks are kept byte-reversed, so that the last bytes of the block are the low lanes
// of the register and can be added to directly.
AES_TARGET inline __m128i reverseBytes(__m128i v) {
    // _mm_set_epi8 lists the highest byte first, so byte 0 of the result is byte 15 of v. A second
    // call restores the order.
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The counter advanced by n: inc32 adds within the low 32-bit lane only; otherwise the 128-bit
// sum is formed with the carry from the low 64-bit lane.
AES_TARGET inline __m128i addCounter(__m128i rev, bool inc32, uint32_t n) {
    // The lane's carry is dropped: ffffffff + 1 gives 0 and the other twelve counter bytes stay.
    if (inc32) return _mm_add_epi32(rev, _mm_set_epi32(0, 0, 0, static_cast<int>(n)));
    const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(rev));
    // A sum below its operand has wrapped: lo = 2^64 - 2 with n = 3 gives 1, so 1 goes into the
    // high lane, which _mm_add_epi64 would not do itself.
    const uint64_t carry = lo + n < lo ? 1 : 0;
    return _mm_add_epi64(rev, _mm_set_epi64x(static_cast<long long>(carry), static_cast<long long>(n)));
}

} // namespace

AES_TARGET uint32_t subWord(uint32_t w) {
    // With four equal columns ShiftRows changes nothing, so AESENCLAST with a zero key is SubBytes.
    const __m128i v = _mm_aesenclast_si128(_mm_set1_epi32(static_cast<int>(w)), _mm_setzero_si128());
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// For 10 rounds, key 1 of dec is InvMixColumns of key 9 of enc. AESDEC needs the middle keys in
// this form; the outer two are copied as they are, since the first XOR and AESDECLAST involve no
// InvMixColumns.
AES_TARGET void invertKeys(const uint8_t *enc, uint8_t *dec, unsigned rounds) {
    _mm_store_si128(reinterpret_cast<__m128i *>(dec), loadKey(enc, rounds));
    for (unsigned r = 1; r < rounds; ++r)
        _mm_store_si128(reinterpret_cast<__m128i *>(dec + 16 * r), _mm_aesimc_si128(loadKey(enc, rounds - r)));
    _mm_store_si128(reinterpret_cast<__m128i *>(dec + 16 * rounds), loadKey(enc, 0));
}

AES_TARGET void encryptBlocks(const uint8_t *rk, unsigned rounds, const uint8_t *in, uint8_t *out, size_t blocks) {
    // The wide routine does whole groups of 16 and returns its count: 45 blocks become 32 there, 8
    // in the next loop and 5 singly.
    if (blocks >= 16 && cpuHas(CPU_VAES)) {
        const size_t done = encryptBlocksVaes(rk, rounds, in, out, blocks);
        in += 16 * done, out += 16 * done, blocks -= done;
    }
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i b[8];
        for (unsigned i = 0; i < 8; ++i)
            b[i] = loadu(in + 16 * i);
        encrypt8(rk, rounds, b);
        for (unsigned i = 0; i < 8; ++i)
            storeu(out + 16 * i, b[i]);
    }
    for (; blocks > 0; --blocks, in += 16, out += 16)
        storeu(out, encryptOne(rk, rounds, loadu(in)));
}

AES_TARGET void decryptBlocks(const uint8_t *dk, unsigned rounds, const uint8_t *in, uint8_t *out, size_t blocks) {
    if (blocks >= 16 && cpuHas(CPU_VAES)) {
        const size_t done = decryptBlocksVaes(dk, rounds, in, out, blocks);
        in += 16 * done, out += 16 * done, blocks -= done;
    }
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i b[8];
        for (unsigned i = 0; i < 8; ++i)
            b[i] = loadu(in + 16 * i);
        decrypt8(dk, rounds, b);
        for (unsigned i = 0; i < 8; ++i)
            storeu(out + 16 * i, b[i]);
    }
    for (; blocks > 0; --blocks, in += 16, out += 16)
        storeu(out, decryptOne(dk, rounds, loadu(in)));
}

// CBC encryption is one chain of AES rounds; with the round keys held in registers nothing but
// the rounds themselves lies on it. The next block's whitening rides on the last round: the last
// round adds its key at the end, so the same round with that key, the first key and the next
// plaintext added gives the next block's starting state directly, beside the ciphertext.
template <unsigned R>
AES_TARGET inline void cbcEncryptRounds(const uint8_t *rk, uint8_t *chain, const uint8_t *in, uint8_t *out,
                                        size_t blocks) {
    // The loop tests the count only after a block, so with zero blocks it would read input and
    // wrap the count. chain stays unchanged here.
    if (blocks == 0) return;
    __m128i k[R + 1];
    for (unsigned r = 0; r <= R; ++r)
        k[r] = loadKey(rk, r);
    const __m128i lastAndFirst = _mm_xor_si128(k[R], k[0]);
    __m128i x = _mm_xor_si128(loadu(chain), _mm_xor_si128(loadu(in), k[0]));
    __m128i c;
    for (;;) {
#pragma GCC unroll 14
        for (unsigned r = 1; r < R; ++r)
            x = _mm_aesenc_si128(x, k[r]);
        c = _mm_aesenclast_si128(x, k[R]);
        storeu(out, c);
        if (--blocks == 0) break;
        in += 16;
        out += 16;
        // With s the state after SubBytes and ShiftRows, c is s ^ k[R], and this gives s ^ k[R] ^
        // k[0] ^ in = c ^ in ^ k[0], the same form as the first x. in has already moved on, so
        // with a shared buffer the store of c has not touched this plaintext.
        x = _mm_aesenclast_si128(x, _mm_xor_si128(loadu(in), lastAndFirst));
    }
    storeu(chain, c);
}

AES_TARGET void cbcEncrypt(const uint8_t *rk, unsigned rounds, uint8_t *chain, const uint8_t *in, uint8_t *out,
                           size_t blocks) {
    // A constant round count lets the compiler unroll the rounds completely. Any count other than
    // 10 or 12 runs as 14.
    if (rounds == 10)
        cbcEncryptRounds<10>(rk, chain, in, out, blocks);
    else if (rounds == 12)
        cbcEncryptRounds<12>(rk, chain, in, out, blocks);
    else
        cbcEncryptRounds<14>(rk, chain, in, out, blocks);
}

AES_TARGET void cbcDecrypt(const uint8_t *dk, unsigned rounds, uint8_t *chain, const uint8_t *in, uint8_t *out,
                           size_t blocks) {
    if (blocks >= 16 && cpuHas(CPU_VAES)) {
        const size_t done = cbcDecryptVaes(dk, rounds, chain, in, out, blocks);
        in += 16 * done, out += 16 * done, blocks -= done;
    }
    // Must be read after the wide routine, which leaves its last ciphertext block in chain.
    __m128i prev = loadu(chain);
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        // c keeps the ciphertext, since with a shared buffer the stores would overwrite c[i - 1]
        // before b[i] needs it.
        __m128i c[8], b[8];
        for (unsigned i = 0; i < 8; ++i)
            b[i] = c[i] = loadu(in + 16 * i);
        decrypt8(dk, rounds, b);
        storeu(out, _mm_xor_si128(b[0], prev));
        for (unsigned i = 1; i < 8; ++i)
            storeu(out + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
        prev = c[7];
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        const __m128i c = loadu(in);
        storeu(out, _mm_xor_si128(decryptOne(dk, rounds, c), prev));
        prev = c;
    }
    storeu(chain, prev);
}

AES_TARGET void ctrXor(const uint8_t *rk, unsigned rounds, uint8_t *counter, bool inc32, const uint8_t *in,
                       uint8_t *out, size_t blocks) {
    if (blocks >= 16 && cpuHas(CPU_VAES)) {
        const size_t done = ctrXorVaes(rk, rounds, counter, inc32, in, out, blocks);
        in += 16 * done, out += 16 * done, blocks -= done;
    }
    // Must be read after the wide routine, which stores the advanced counter. That routine may
    // stop early at a 64-bit wrap; addCounter then carries into the upper half and these loops do
    // the rest.
    __m128i ctr = reverseBytes(loadu(counter));
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i b[8];
        b[0] = reverseBytes(ctr);
        for (unsigned i = 1; i < 8; ++i)
            b[i] = reverseBytes(addCounter(ctr, inc32, i));
        ctr = addCounter(ctr, inc32, 8);
        encrypt8(rk, rounds, b);
        for (unsigned i = 0; i < 8; ++i)
            storeu(out + 16 * i, _mm_xor_si128(b[i], loadu(in + 16 * i)));
    }
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        storeu(out, _mm_xor_si128(encryptOne(rk, rounds, reverseBytes(ctr)), loadu(in)));
        ctr = addCounter(ctr, inc32, 1);
    }
    // ctr is now the first unused counter value, put back in big-endian order for the next call.
    storeu(counter, reverseBytes(ctr));
}

} // namespace aesni
} // namespace sarvik

#endif
