// The check of a decrypted CBC record in constant time (Lucky 13, AlFardan and Paterson 2013): the
// padding is checked with masks over the largest span it can have, the MAC is computed over a
// length that does not depend on the padding (the hash runs over every block the longest content
// could need and keeps the state of the block that really ends the message), and the received
// MAC is taken out of the record with masked copies. Nothing branches on, or indexes memory by, a
// byte of the plaintext until the single good-or-bad result is known.

#include "sdk/tls/tlsrecord.h"

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/sha1.h"
#include "sdk/crypto/sha2.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// The Merkle-Damgard hashes a CBC suite's MAC can use, described by their compression function.
struct Md5Traits {
    using Word = uint32_t;
    static const unsigned kBlock = 64, kLengthBytes = 8, kWords = 4, kDigest = 16;
    static const bool kLittleEndian = true;
    static void init(Word *s) {
        const Word iv[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
        std::memcpy(s, iv, sizeof(iv));
    }
    static void compress(Word *s, const uint8_t *blocks, size_t n) { _svMd5::compressBlocks(s, blocks, n); }
};

struct Sha1Traits {
    using Word = uint32_t;
    static const unsigned kBlock = 64, kLengthBytes = 8, kWords = 5, kDigest = 20;
    static const bool kLittleEndian = false;
    static void init(Word *s) {
        const Word iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
        std::memcpy(s, iv, sizeof(iv));
    }
    static void compress(Word *s, const uint8_t *blocks, size_t n) { _svSha1::compressBlocks(s, blocks, n); }
};

struct Sha256Traits {
    using Word = uint32_t;
    static const unsigned kBlock = 64, kLengthBytes = 8, kWords = 8, kDigest = 32;
    static const bool kLittleEndian = false;
    static void init(Word *s) {
        const Word iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        std::memcpy(s, iv, sizeof(iv));
    }
    static void compress(Word *s, const uint8_t *blocks, size_t n) { _svSha2::compress256Blocks(s, blocks, n); }
};

struct Sha384Traits {
    using Word = uint64_t;
    static const unsigned kBlock = 128, kLengthBytes = 16, kWords = 8, kDigest = 48;
    static const bool kLittleEndian = false;
    static void init(Word *s) {
        const Word iv[8] = {0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
                            0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
        std::memcpy(s, iv, sizeof(iv));
    }
    static void compress(Word *s, const uint8_t *blocks, size_t n) { _svSha2::compress512Blocks(s, blocks, n); }
};

// The message prefix ‖ header ‖ data[0, dataLen), where dataLen lies between minData and maxData
// and is secret; the three parts are read by position, which is public.
struct Message {
    const uint8_t *prefix;
    uint32_t prefixLen;
    const uint8_t *header;
    uint32_t headerLen;
    const uint8_t *data;
    uint32_t minData;
    uint32_t maxData;

    uint32_t fixedLen() const { return prefixLen + headerLen; }
    uint8_t at(uint32_t p) const {
        if (p < prefixLen) return prefix[p];
        if (p < fixedLen()) return header[p - prefixLen];
        return p < fixedLen() + maxData ? data[p - fixedLen()] : 0;
    }
};

template <class H> void outputDigest(const typename H::Word *state, uint8_t *out) {
    for (unsigned i = 0; i < H::kDigest; ++i) {
        const unsigned bytesPerWord = sizeof(typename H::Word);
        const unsigned w = i / bytesPerWord, b = i % bytesPerWord;
        const unsigned shift = H::kLittleEndian ? 8 * b : 8 * (bytesPerWord - 1 - b);
        out[i] = static_cast<uint8_t>(state[w] >> shift);
    }
}

// The digest of the message with dataLen bytes of data. Whole blocks that every possible length
// fills are hashed as usual; from there on every block up to the last one the longest message
// needs is built with masks and hashed, and the state after the block that really ends the
// message is kept.
template <class H> void constantTimeDigest(const Message &m, uint32_t dataLen, uint8_t *out) {
    using Word = typename H::Word;
    const unsigned B = H::kBlock, L = H::kLengthBytes;
    Word state[H::kWords];
    H::init(state);
    const uint32_t total = m.fixedLen() + dataLen;
    const uint32_t firstVariable = (m.fixedLen() + m.minData) / B;
    uint8_t block[128];
    for (uint32_t k = 0; k < firstVariable; ++k) {
        const uint32_t start = k * B;
        if (start >= m.fixedLen()) {
            H::compress(state, m.data + (start - m.fixedLen()), 1);
            continue;
        }
        for (unsigned i = 0; i < B; ++i)
            block[i] = m.at(start + i);
        H::compress(state, block, 1);
    }
    const uint32_t lastBlock = (m.fixedLen() + m.maxData + L) / B;
    const uint32_t finalBlock = (total + L) / B;
    const uint64_t bits = static_cast<uint64_t>(total) * 8;
    Word kept[H::kWords] = {};
    for (uint32_t k = firstVariable; k <= lastBlock; ++k) {
        const uint32_t isFinal = ctEq(valueBarrier(k), finalBlock);
        for (unsigned i = 0; i < B; ++i) {
            const uint32_t p = valueBarrier(k * B + i);
            uint32_t b = (m.at(p) & ctLt(p, total)) | (0x80 & ctEq(p, total));
            if (i >= B - L) {
                // The bit count: the last 8 bytes (big-endian, or little-endian for MD5).
                const unsigned j = i - (B - L);
                unsigned shift = 64;
                if (H::kLittleEndian)
                    shift = j < 8 ? 8 * j : 64;
                else if (j >= L - 8)
                    shift = 8 * (L - 1 - j);
                const uint32_t lengthByte = shift < 64 ? static_cast<uint32_t>(bits >> shift) & 0xff : 0;
                b |= lengthByte & isFinal;
            }
            block[i] = static_cast<uint8_t>(b);
        }
        H::compress(state, block, 1);
        const Word mask = static_cast<Word>(0) - static_cast<Word>(isFinal & 1);
        for (unsigned w = 0; w < H::kWords; ++w)
            kept[w] |= state[w] & mask;
    }
    outputDigest<H>(kept, out);
    secureWipe(block, sizeof(block));
    secureWipe(state, sizeof(state));
    secureWipe(kept, sizeof(kept));
}

template <class H> void digestFixed(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen, uint8_t *out) {
    const Message m = {a, aLen, b, bLen, nullptr, 0, 0};
    constantTimeDigest<H>(m, 0, out);
}

// HMAC (RFC 2104) or the SSL 3.0 MAC over header ‖ data[0, dataLen) with a secret dataLen.
template <class H>
void constantTimeMac(bool ssl3, const uint8_t *secret, uint32_t secretLen, const uint8_t *header, uint32_t headerLen,
                     const uint8_t *data, uint32_t dataLen, uint32_t minData, uint32_t maxData, uint8_t *out) {
    uint8_t inner[H::kDigest];
    uint8_t pad[128];
    uint32_t padLen;
    if (ssl3) {
        // secret ‖ pad_1 (48 bytes for MD5, 40 for SHA-1), then secret ‖ pad_2 for the outer hash.
        const uint32_t n = H::kDigest == 16 ? 48 : 40;
        std::memcpy(pad, secret, secretLen);
        std::memset(pad + secretLen, 0x36, n);
        padLen = secretLen + n;
    } else {
        std::memset(pad, 0, H::kBlock);
        std::memcpy(pad, secret, secretLen);
        for (unsigned i = 0; i < H::kBlock; ++i)
            pad[i] ^= 0x36;
        padLen = H::kBlock;
    }
    const Message m = {pad, padLen, header, headerLen, data, minData, maxData};
    constantTimeDigest<H>(m, dataLen, inner);
    for (uint32_t i = 0; i < padLen; ++i)
        pad[i] ^= ssl3 && i < secretLen ? 0 : (0x36 ^ 0x5c);
    digestFixed<H>(pad, padLen, inner, H::kDigest, out);
    secureWipe(pad, sizeof(pad));
    secureWipe(inner, sizeof(inner));
}

// Copies the M bytes at the secret offset start (which lies in [scanFrom, n - M]) out of the
// record: each byte of the span is read once, in order, and the rotation is undone with masks.
void extractMac(const uint8_t *plain, uint32_t n, uint32_t scanFrom, uint32_t start, uint32_t macLen, uint8_t *out) {
    uint8_t rotated[64] = {};
    const uint32_t end = start + macLen;
    uint32_t inMac = 0, rotateOffset = 0, j = 0;
    for (uint32_t at = scanFrom; at < n; ++at) {
        // Through the barrier the loop counter cannot be rewritten relative to the secret offset.
        const uint32_t i = valueBarrier(at);
        const uint32_t started = ctEq(i, start);
        inMac = (inMac | started) & ctLt(i, end);
        rotateOffset |= j & started;
        rotated[j] |= static_cast<uint8_t>(plain[i] & inMac);
        if (++j == macLen) j = 0;
    }
    uint32_t offset = rotateOffset;
    for (uint32_t k = 0; k < macLen; ++k) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < macLen; ++i)
            v |= rotated[i] & ctEq(i, offset);
        out[k] = static_cast<uint8_t>(v);
        offset = (offset + 1) & ctLt(offset + 1, macLen);
    }
    secureWipe(rotated, sizeof(rotated));
}

} // namespace

bool tlsConstantTimeEqual(const uint8_t *a, const uint8_t *b, uint32_t n) {
    uint32_t diff = 0;
    for (uint32_t i = 0; i < n; ++i)
        diff |= a[i] ^ b[i];
    return ctIsZero(diff) & 1;
}

bool TlsSecurityParams::checkCbcPaddingAndMac(int contentType, int major, int minor, const uint8_t *plain, uint32_t n,
                                              uint32_t &contentLen) {
    // Without a MAC secret there is nothing to check against (whether keys are set is public).
    if (m_mac == nullptr) return false;
    const uint32_t ivLen = explicitIv(minor) ? cbcBlockSize() : 0;
    const uint32_t macLen = static_cast<uint32_t>(tlsMacLength(m_suite.macHashId));
    // Padding: the last byte p, preceded by p bytes of value p, all inside the record.
    const uint32_t room = n - ivLen - macLen; // at least 1: the caller checked the length
    const uint32_t pad = plain[n - 1];
    uint32_t good = ~ctLt(room, pad + 1);
    const uint32_t span = room < 256 ? room : 256;
    for (uint32_t i = 1; i <= span; ++i) {
        const uint32_t isPadding = ~ctLt(pad + 1, i);
        good &= ~isPadding | ctEq(plain[n - i], pad);
    }
    // A bad padding is taken as one byte, so the MAC below still runs over a sensible length.
    const uint32_t padTotal = ((pad + 1) & good) | (1 & ~good);
    const uint32_t length = room - padTotal;
    const uint32_t maxData = room - 1;
    const uint32_t minData = room > 256 ? room - 256 : 0;

    uint8_t header[13];
    uint32_t headerLen = 0;
    for (int i = 7; i >= 0; --i)
        header[headerLen++] = static_cast<uint8_t>(m_seqNum >> (8 * i));
    header[headerLen++] = static_cast<uint8_t>(contentType);
    if (minor != kSsl30) {
        header[headerLen++] = static_cast<uint8_t>(major);
        header[headerLen++] = static_cast<uint8_t>(minor);
    }
    header[headerLen++] = static_cast<uint8_t>(length >> 8);
    header[headerLen++] = static_cast<uint8_t>(length);

    const bool ssl3 = minor == kSsl30;
    const uint8_t *secret = m_mac->secret.getData();
    const uint32_t secretLen = m_mac->secret.getSize();
    const uint8_t *data = plain + ivLen;
    uint8_t computed[48];
    switch (m_suite.macHashId) {
    case kHashSha1:
        constantTimeMac<Sha1Traits>(ssl3, secret, secretLen, header, headerLen, data, length, minData, maxData,
                                    computed);
        break;
    case kHashSha256:
        constantTimeMac<Sha256Traits>(ssl3, secret, secretLen, header, headerLen, data, length, minData, maxData,
                                      computed);
        break;
    case kHashSha384:
        constantTimeMac<Sha384Traits>(ssl3, secret, secretLen, header, headerLen, data, length, minData, maxData,
                                      computed);
        break;
    default:
        constantTimeMac<Md5Traits>(ssl3, secret, secretLen, header, headerLen, data, length, minData, maxData,
                                   computed);
        break;
    }
    uint8_t received[48];
    const uint32_t scanFrom = ivLen + minData;
    extractMac(plain, n, scanFrom, ivLen + length, macLen, received);
    uint32_t diff = 0;
    for (uint32_t i = 0; i < macLen; ++i)
        diff |= computed[i] ^ received[i];
    good &= ctIsZero(diff);
    contentLen = length;
    secureWipe(computed, sizeof(computed));
    secureWipe(received, sizeof(received));
    return good & 1;
}

} // namespace sarvik
