// The keyed state of a prepared HMAC key: gone once the key is cleared, replaced by a key that fails
// to prepare, or destroyed; a cleared key takes a new one. RFC 4231 test case 2 is the reference MAC.
#include "hashtest.h"

#include "sdk/core/byteorder.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/sha2.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace hashtest;
using namespace sarvik;
using testsupport::toHex;

namespace {

const char kJefe[] = "Jefe";
const char kWhat[] = "what do ya want for nothing?";
const char kJefeSha256[] = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

// The 64-byte HMAC block of the key XORed with the pad byte.
Bytes paddedKey(const Bytes &key, uint8_t pad) {
    Bytes block(64, pad);
    for (size_t i = 0; i < key.size(); ++i)
        block[i] = uint8_t(key[i] ^ pad);
    return block;
}

// SHA-256's chaining value after one block, as the hasher holds it (native 32-bit words).
Bytes sha256ChainAfter(const Bytes &block) {
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    _svSha2::compress256Blocks(state, block.data(), 1);
    Bytes out(sizeof(state));
    std::memcpy(out.data(), state, sizeof(state));
    return out;
}

Bytes sha256Of(const Bytes &data) {
    Bytes out(32);
    hashBytes(data.data(), uint32_t(data.size()), kHashSha256, out.data());
    return out;
}

bool holds(const unsigned char *storage, size_t n, const Bytes &needle) {
    return std::search(storage, storage + n, needle.begin(), needle.end()) != storage + n;
}

} // namespace

TEST(HmacKey, NothingKeyedOutlivesTheObject) {
    const Bytes key = testsupport::bytesOf("a key of twenty bytes");
    const struct {
        const char *name;
        int id;
        // What the prepared key may hold that was made from the key: the pads themselves, and what
        // the hash keeps of them (SHA-256's chaining value; the tree combiner's node).
        Bytes (*derived)(const Bytes &block);
    } cases[] = {
        {"SHA-256", kHashSha256, sha256ChainAfter},
        {"SHA-256 tree combine", kHashSha256TreeCombine, sha256Of},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> secrets;
        for (uint8_t pad : {uint8_t(0x36), uint8_t(0x5c)}) {
            const Bytes block = paddedKey(key, pad);
            secrets.push_back(Bytes(block.begin(), block.begin() + 16));
            secrets.push_back(c.derived(block));
        }
        alignas(_svHmacKey) unsigned char storage[sizeof(_svHmacKey)];
        _svHmacKey *k = new (storage) _svHmacKey;
        ASSERT_TRUE(k->init(key.data(), uint32_t(key.size()), c.id));
        // The search finds the keyed state while the key lives, so its silence afterwards means something.
        EXPECT_TRUE(std::any_of(secrets.begin(), secrets.end(),
                                [&](const Bytes &s) { return holds(storage, sizeof(storage), s); }));
        k->~_svHmacKey();
        for (const Bytes &s : secrets)
            EXPECT_FALSE(holds(storage, sizeof(storage), s)) << toHex(s);
    }
}

TEST(HmacKey, AKeyThatFailsToPrepareLeavesNoneBehind) {
    _svHmacKey k;
    ASSERT_TRUE(k.init(kJefe, 4, kHashSha256));
    // A BLAKE2b id: the registry names a digest its hasher does not make.
    EXPECT_FALSE(k.init(kJefe, 4, 24));
    uint8_t out[64] = {};
    EXPECT_FALSE(k.mac(kWhat, uint32_t(std::strlen(kWhat)), out));
    EXPECT_EQ(0u, k.length());
    EXPECT_EQ(Bytes(64, 0), Bytes(out, out + 64));
}

TEST(HmacKey, AClearedKeyMakesNoMacAndTakesANewKey) {
    _svHmacKey k;
    ASSERT_TRUE(k.init("another key", 11, kHashSha256));
    k.clear();
    EXPECT_EQ(0u, k.length());
    uint8_t out[32] = {};
    EXPECT_FALSE(k.mac(kWhat, uint32_t(std::strlen(kWhat)), out));
    EXPECT_EQ(Bytes(32, 0), Bytes(out, out + 32));
    ASSERT_TRUE(k.init(kJefe, 4, kHashSha256));
    ASSERT_TRUE(k.mac(kWhat, uint32_t(std::strlen(kWhat)), out));
    EXPECT_EQ(kJefeSha256, toHex(Bytes(out, out + 32)));
}
