// Run under valgrind's memcheck by the TLS tests: the words of the RSA private operation's result
// (the decrypted block of a ClientKeyExchange) are marked undefined before the server writes them
// as k bytes, judges the block and takes the pre-master secret, so any branch or memory address
// that depends on the block, its leading zeros included, shows as a use of an uninitialised value.
// (The operation itself has its own tool, rsacrt_ctgrind.) The cases are a good block and each way
// a block can be bad; every result must be the message's bytes or the fallback, as the block calls
// for. Exits 0 when every case matches.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "sdk/pubkey/montcontext.h"
#include "sdk/tls/tlspremaster.h"

using namespace sarvik;

namespace {

const uint32_t kK = 256; // a 2048-bit modulus
const int kLimbs = kK / 8;

// 00 02, non-zero padding, 00 and a message of messageLen bytes (each byte its index + 1).
void makeBlock(uint8_t *block, uint32_t messageLen) {
    block[0] = 0x00;
    block[1] = 0x02;
    const uint32_t separator = kK - messageLen - 1;
    for (uint32_t i = 2; i < separator; ++i)
        block[i] = static_cast<uint8_t>(0x5a + i % 7);
    block[separator] = 0x00;
    for (uint32_t i = 0; i < messageLen; ++i)
        block[separator + 1 + i] = static_cast<uint8_t>(i + 1);
}

// The block as the private operation leaves it: little-endian 64-bit words.
void toWords(const uint8_t *block, uint64_t *words) {
    for (int i = 0; i < kLimbs; ++i) {
        words[i] = 0;
        for (int b = 0; b < 8; ++b)
            words[i] |= static_cast<uint64_t>(block[kK - 1 - (8 * i + b)]) << (8 * b);
    }
}

// One case: the block written from undefined words and the choice made on it, then whether it
// took what it should.
bool runCase(const uint8_t *source, bool good) {
    uint64_t words[kLimbs];
    uint8_t block[kK], fallback[46], out[kTlsPremasterLen];
    toWords(source, words);
    std::memset(fallback, 0xee, sizeof fallback);
    VALGRIND_MAKE_MEM_UNDEFINED(words, sizeof words);
    montgomery::toBigEndian(words, kLimbs, block, kK);
    tlsSelectRsaPremaster(block, kK, 3, 3, fallback, out);
    VALGRIND_MAKE_MEM_DEFINED(out, sizeof out);
    if (out[0] != 3 || out[1] != 3) return false;
    return std::memcmp(out + 2, good ? source + kK - 46 : fallback, 46) == 0;
}

} // namespace

int main() {
    struct Case {
        const char *name;
        uint32_t messageLen;
        int tamperAt; // -1: none
        uint8_t value;
        bool good;
    } cases[] = {
        {"good", 48, -1, 0, true},
        {"block type 1", 48, 1, 0x01, false},
        {"leading byte not zero", 48, 0, 0x01, false},
        {"second byte zero", 48, 1, 0x00, false},
        {"zero in the padding", 48, 9, 0x00, false},
        {"no separator", 48, static_cast<int>(kK - 49), 0x11, false},
        {"message of 47 bytes", 47, -1, 0, false},
        {"message of 49 bytes", 49, -1, 0, false},
        {"message of 0 bytes", 0, -1, 0, false},
        {"message of 1 byte", 1, -1, 0, false},
    };
    int matching = 0, total = 0;
    for (const Case &c : cases) {
        uint8_t block[kK];
        makeBlock(block, c.messageLen);
        if (c.tamperAt >= 0) block[c.tamperAt] = c.value;
        const bool ok = runCase(block, c.good);
        if (!ok) std::printf("mismatch: %s\n", c.name);
        matching += ok;
        ++total;
    }
    std::printf("cases matching %d of %d\n", matching, total);
    return matching == total ? 0 : 1;
}
