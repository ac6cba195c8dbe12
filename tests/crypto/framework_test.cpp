// The cipher framework's own rules: the factory, settings, routing and its messages, the
// generic mode code, padding, GCM's tag and IV rules, chunked encryption, and the AES helpers.

#include "ciphertest.h"
#include "common/testsupport.h"
#include "sdk/crypto/cipher/aescore.h"
#include "sdk/crypto/cipher/aeswrap.h"
#include "sdk/crypto/cipher/cryptaes.h"

#include <random>

using namespace ciphertest;
using testsupport::fromHex;

namespace {

// Tests that need a shorter key or IV take a prefix of these two: 12 bytes of kIv for GCM, 8 for
// the small-block cipher.
const Bytes kKey256 = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kIv = fromHex("000102030405060708090a0b0c0d0e0f");

// The same length and seed give the same bytes on every run, so a failure can be repeated. With
// equal seeds a shorter pattern is a prefix of a longer one, hence the different seeds where data
// must differ.
Bytes pattern(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// A 16-byte block cipher with only single-block operations (AES inside), so that the
// framework's generic CBC, CTR, CFB, OFB, XTS-refusal and GCM code runs instead of AES's own.
class GenericBlockCipher : public sarvik::_svCrypt {
public:
    // cryptAlg becomes 1016 or 1008, ids the factory does not know, so nothing that goes by the
    // AES id applies. blockSize also selects the branch in feistel, so only 8 and 16 make sense
    // here.
    explicit GenericBlockCipher(unsigned block) {
        cryptAlg = 1000 + static_cast<int>(block);
        EXPECT_TRUE(cryptName.append("test"));
        blockSize = block;
        segmentUnit = block;
    }
    // The direction is ignored because m_aes serves both encryptBlock and decryptBlock after one
    // setKey.
    bool initCrypt(bool, sarvik::_svSymSettings &s, sarvik::_svCryptContext *ctx, sarvik::LogBase &) override {
        m_aes.setKey(s.secretKey.getData(), s.secretKey.getSize());
        // The context may be null. When there is one, the counter has to be loaded here, since the
        // generic counter code continues from ctx->ctr and would otherwise start from whatever was
        // left in it.
        if (ctx && (s.cipherMode == sarvik::CIPHER_MODE_CTR || s.cipherMode == sarvik::CIPHER_MODE_NONE))
            ctx->ctr.init(s.iv.getData(), s.iv.getSize());
        return true;
    }
    // 16 bytes: AES itself. 8 bytes: a four-round Feistel network with AES as its round function.
    void encryptBlock(const uint8_t *in, uint8_t *out) override { feistel(in, out, true); }
    void decryptBlock(const uint8_t *in, uint8_t *out) override { feistel(in, out, false); }

private:
    // With 16-byte blocks this passes straight through to AES. With 8-byte blocks the round
    // function is only ever run forwards, even to decrypt, because a Feistel network is undone by
    // repeating the same XORs in reverse order.
    void feistel(const uint8_t *in, uint8_t *out, bool forward) {
        if (blockSize == 16) {
            forward ? m_aes.encryptBlock(in, out) : m_aes.decryptBlock(in, out);
            return;
        }
        // The halves come out swapped, so decryption is the same network with the rounds reversed.
        uint8_t l[4], r[4];
        // Both halves are copied before anything is written, so in and out may be the same buffer.
        std::copy(in, in + 4, l);
        std::copy(in + 4, in + 8, r);
        for (int round = 0; round < 4; ++round) {
            // Byte 0 carries the round number, 0 to 3 when encrypting and 3 to 0 when decrypting,
            // bytes 1 to 4 the right half, and the rest stay zero. The number makes the four
            // rounds differ from one another.
            uint8_t f[16] = {static_cast<uint8_t>(forward ? round : 3 - round)};
            std::copy(r, r + 4, f + 1);
            m_aes.encryptBlock(f, f);
            for (int i = 0; i < 4; ++i) {
                // The old right half becomes the new left half, so it has to be saved before r is
                // overwritten with l XOR f.
                const uint8_t t = r[i];
                r[i] = l[i] ^ f[i];
                l[i] = t;
            }
        }
        // Writing r first hands decryption the last round's input half as its own right half. Its
        // first round, numbered 3, therefore computes the same f and cancels it.
        std::copy(r, r + 4, out);
        std::copy(l, l + 4, out + 4);
    }
    sarvik::AesCore m_aes;
};

// blockSize and segmentUnit are separate because of ChaCha20: it takes data of any length, so its
// block is 1 byte, but its keystream comes in units of 64.
TEST(CipherFramework, FactoryTable) {
    struct Case {
        int id;
        const char *name;
        unsigned blockSize, segmentUnit;
    } table[] = {{2, "aes", 16, 16},     {3, "blowfish", 8, 8},   {4, "twofish", 16, 16},  {5, "none", 1, 1},
                 {6, "blowfish2", 8, 8}, {7, "des", 8, 8},        {777, "des", 8, 8},      {8, "rc2", 8, 8},
                 {9, "arc4", 1, 1},      {12, "chacha20", 1, 64}, {444, "chacha20", 1, 64}};
    for (const Case &c : table) {
        auto cipher = makeCipher(c.id);
        // This must stop the test on a null object, because the lines below dereference it.
        ASSERT_TRUE(cipher) << c.id;
        EXPECT_EQ(cipher->cryptAlg, c.id); // the id asked for, also for 777 and 444
        EXPECT_STREQ(cipher->cryptName.getString(), c.name);
        EXPECT_EQ(cipher->blockSize, c.blockSize);
        EXPECT_EQ(cipher->segmentUnit, c.segmentUnit);
    }
    // Key wrap (333) has no object; neither has any id outside the table.
    for (int id : {0, 1, 10, 11, 13, 333, 443, 776, -7})
        EXPECT_FALSE(makeCipher(id)) << id;
}

TEST(CipherFramework, KeyLengthNormalisation) {
    // Each row is the bits asked for, the cipher id and the bits expected. AES and Twofish go up
    // to the next of 128, 192 and 256 (129 gives 192). Blowfish is held between 32 and 448 and cut
    // to whole bytes (44 gives 40). DES goes down to 56, 112 or 168 (167 gives 112), and RC2's
    // 1000 stays.
    const int table[][3] = {{129, 2, 192},   {192, 2, 192}, {193, 4, 256}, {0, 2, 128},
                            {500, 6, 448},   {44, 3, 40},   {20, 6, 32},   {111, 7, 56},
                            {112, 777, 112}, {167, 7, 112}, {200, 7, 168}, {1000, 8, 1000}};
    for (const auto &row : table) {
        sarvik::_svSymSettings s;
        EXPECT_EQ(s.setKeyLength(row[0], row[1]), row[2]) << row[0] << " bits, id " << row[1];
        EXPECT_EQ(s.keyLength, row[2]);
    }
}

TEST(CipherFramework, IvSetters) {
    sarvik::_svSymSettings s;
    const Bytes twenty = pattern(20);
    // setIvBytes fills a short IV up to 16 bytes with zeros but keeps the true length in ivLength:
    // 12 bytes are stored as 12 plus four zero bytes. setIvDb below stores its 20 bytes just as
    // given.
    EXPECT_TRUE(s.setIvBytes(twenty.data(), 12));
    EXPECT_EQ(hex(toBytes(s.iv)), hex(Bytes(twenty.begin(), twenty.begin() + 12)) + "00000000");
    EXPECT_EQ(s.ivLength, 12);
    sarvik::DataBuffer db;
    assign(db, twenty);
    EXPECT_TRUE(s.setIvDb(db));
    EXPECT_EQ(hex(toBytes(s.iv)), hex(twenty));
    EXPECT_EQ(s.ivLength, 20);
    // A null pointer empties the IV and still succeeds, while ivLength keeps the 20 of the call
    // before. ivLength alone therefore does not tell whether an IV is held.
    EXPECT_TRUE(s.setIvBytes(nullptr, 5));
    EXPECT_EQ(s.iv.getSize(), 0u);
    EXPECT_EQ(s.ivLength, 20);
    EXPECT_EQ(s.getIvPtr(1), nullptr);

    // With no IV set, the chaining starts from a block of zeros.
    RecordingLog log;
    sarvik::_svCryptContext ctx;
    // The chain block is filled with 0xab first, so the zeros checked below can only have been
    // written by loadIv.
    std::fill(std::begin(ctx.chainBlock), std::end(ctx.chainBlock), 0xab);
    EXPECT_TRUE(ctx.loadIv(16, s, log));
    EXPECT_EQ(testsupport::toHex(ctx.chainBlock, 16), std::string(32, '0'));
}

// An IV given to a chaining mode (CBC, CFB, OFB) must be one block: shorter or longer ones are
// refused before anything is decrypted, rather than padded with zeros or cut, which gave a wrong
// first block as a success. Modes without a whole-block IV take what they took before.
TEST(CipherFramework, AChainingModeTakesAnIvOfOneBlockOnly) {
    const Bytes data = pattern(40, 3);
    // ok tells whether the IV length has to be accepted. The last row shows that the rule follows
    // the cipher as well as the mode: ARC4 is a stream cipher with no block to chain, so it passes
    // with mode CBC and no IV.
    struct Case {
        int cipherId, mode;
        size_t ivLength;
        bool ok;
    } cases[] = {
        {2, sarvik::CIPHER_MODE_CBC, 16, true},  {2, sarvik::CIPHER_MODE_CBC, 0, false},
        {2, sarvik::CIPHER_MODE_CBC, 8, false},  {2, sarvik::CIPHER_MODE_CBC, 15, false},
        {2, sarvik::CIPHER_MODE_CBC, 17, false}, {2, sarvik::CIPHER_MODE_CBC, 100, false},
        {2, sarvik::CIPHER_MODE_CFB, 15, false}, {2, sarvik::CIPHER_MODE_OFB, 17, false},
        {7, sarvik::CIPHER_MODE_CBC, 8, true},   {7, sarvik::CIPHER_MODE_CBC, 0, false},
        {7, sarvik::CIPHER_MODE_CBC, 7, false},  {7, sarvik::CIPHER_MODE_CBC, 16, false},
        {8, sarvik::CIPHER_MODE_CBC, 9, false},  {7, sarvik::CIPHER_MODE_CFB, 8, true},
        {2, sarvik::CIPHER_MODE_ECB, 0, true},   {2, sarvik::CIPHER_MODE_ECB, 8, true},
        {2, sarvik::CIPHER_MODE_CTR, 12, true},  {9, sarvik::CIPHER_MODE_CBC, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("cipher " + std::to_string(c.cipherId) + " mode " + std::to_string(c.mode) + " IV " +
                     std::to_string(c.ivLength));
        auto cipher = makeCipher(c.cipherId);
        // AES gets 32 key bytes and the others 16. For DES those 128 bits are normalised to 112,
        // so it runs as two-key DES.
        const Bytes key = Bytes(kKey256.begin(), kKey256.begin() + (c.cipherId == 2 ? 32 : 16));
        const Bytes iv = pattern(c.ivLength, 8);
        for (bool encrypt : {true, false}) {
            sarvik::_svSymSettings s;
            // setUp is given an empty IV and the real one goes in through setIvDb, which keeps its
            // length; setIvBytes would fill a short one up and hide the case under test.
            setUp(s, c.cipherId, c.mode, key, {});
            sarvik::DataBuffer ivDb;
            assign(ivDb, iv);
            ASSERT_TRUE(s.setIvDb(ivDb));
            RecordingLog log;
            sarvik::DataBuffer in, out;
            // The 48 bytes to decrypt are a multiple of both 8 and 16, so a refusal cannot come
            // from the data length.
            assign(in, encrypt ? data : Bytes(48, 0x5a));
            const bool ok = encrypt ? cipher->encryptAll(s, in, out, log) : cipher->decryptAll(s, in, out, log);
            if (c.ok) {
                // Decrypting the made-up 0x5a bytes may still fail on its padding, so for an
                // accepted IV that direction only checks that the IV was not the reason.
                EXPECT_TRUE(encrypt ? ok : !log.hasError("The IV is not one cipher block long.")) << log.all();
                continue;
            }
            EXPECT_FALSE(ok);
            EXPECT_EQ(out.getSize(), 0u);
            EXPECT_TRUE(log.hasError("The IV is not one cipher block long.")) << log.all();
            EXPECT_TRUE(log.has("D:ivLength=" + std::to_string(c.ivLength))) << log.all();
        }
    }
}

TEST(CipherFramework, RoutingRefusals) {
    // The segment calls are used directly because the one-shot calls would pad the data first.
    // Here 20 bytes reach the mode code as one block and 4 bytes over, and XTS gets 15, one short
    // of a block.
    struct Case {
        int cipherId, mode;
        size_t len;
        bool encrypt, withContext;
        const char *error;
    } cases[] = {
        {2, 4, 16, true, true, "No valid cipher mode found for encryption."},
        {2, 4, 16, false, true, "No valid cipher mode found for decryption."},
        {2, 7, 16, true, true, "No valid cipher mode found for encryption."},
        {2, 0, 16, true, false, "No context for cipher mode"},
        {12, 0, 16, true, false, "Context missing for stream encryption."},
        {12, 0, 16, false, false, "Context missing for stream decryption."},
        {2, 0, 20, true, true, "AES CBC input not a multiple of the cipher block size."},
        {2, 0, 20, false, true, "CBC decrypt input not a multiple of the cipher block size."},
        {2, 1, 20, true, true, "ECB input not a multiple of the cipher block size."},
        {2, 2, 20, true, true, "CFB input not a multiple of the cipher block size."},
        {2, 5, 20, false, true, "OFB decrypt input not a multiple of the cipher block size."},
        {2, 8, 15, true, true, "XTS mode requires at least 1 full block (16 bytes or more)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        auto cipher = makeCipher(c.cipherId);
        sarvik::_svSymSettings s;
        setUp(s, c.cipherId, c.mode, Bytes(32, 1), Bytes(16, 2));
        sarvik::_svCryptContext ctx;
        RecordingLog log;
        // Keying gets the context even in the cases that withhold it afterwards, and succeeds for
        // modes that have no route. The error therefore has to come from the segment call.
        ASSERT_TRUE(cipher->initCrypt(c.encrypt, s, &ctx, log));
        const Bytes in(c.len, 3);
        sarvik::DataBuffer out;
        sarvik::_svCryptContext *pc = c.withContext ? &ctx : nullptr;
        const bool ok = c.encrypt
                            ? cipher->encryptSegment(pc, s, in.data(), static_cast<uint32_t>(in.size()), out, log)
                            : cipher->decryptSegment(pc, s, in.data(), static_cast<uint32_t>(in.size()), out, log);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.hasError(c.error)) << log.allErrors();
        EXPECT_EQ(out.getSize(), 0u);
    }
    // The CBC decryption refusal names the sizes.
    auto aes = makeCipher(2);
    sarvik::_svCryptContext ctx;
    RecordingLog log;
    sarvik::DataBuffer out;
    const Bytes in(20, 0);
    // No key is set on this object: the length check has to refuse 20 bytes before any block is
    // decrypted.
    EXPECT_FALSE(aes->cbcDecrypt(&ctx, in.data(), 20, out, log));
    EXPECT_EQ(log.data("inputLen"), "20");
    EXPECT_EQ(log.data("cipherBlockSize"), "16");
}

// Empty segments append nothing and succeed in every mode but the AEAD ones, which still run.
TEST(CipherFramework, EmptySegments) {
    auto aes = makeCipher(2);
    for (int mode : {0, 1, 2, 3, 5, 8}) {
        sarvik::_svSymSettings s;
        setUp(s, 2, mode, kKey256, kIv);
        sarvik::_svCryptContext ctx;
        RecordingLog log;
        sarvik::DataBuffer out;
        ASSERT_TRUE(aes->initCrypt(true, s, &ctx, log));
        // A null pointer is allowed as long as the length is 0.
        EXPECT_TRUE(aes->encryptSegment(&ctx, s, nullptr, 0, out, log)) << mode;
        EXPECT_EQ(out.getSize(), 0u);
    }
}

// The generic mode code (a cipher with single-block operations only) gives AES's results.
TEST(CipherFramework, GenericModesMatchAes) {
    GenericBlockCipher generic(16);
    auto aes = makeCipher(2);
    // 37 whole blocks and 5 bytes make 597 bytes, so CBC and ECB pad to 608 while the counter and
    // feedback modes end in a partial block.
    const Bytes data = pattern(16 * 37 + 5);
    for (int mode : {0, 1, 2, 3, 5, 6}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        sarvik::_svSymSettings s;
        // The IV is 16 bytes for GCM too, not the usual 12, so both implementations have to derive
        // the starting counter by hashing the IV.
        setUp(s, 2, mode, kKey256, kIv, 0);
        Outcome want = oneShot(true, *aes, s, data);
        setUp(s, 2, mode, kKey256, kIv, 0);
        Outcome got = oneShot(true, generic, s, data);
        ASSERT_TRUE(want.ok && got.ok);
        EXPECT_EQ(hex(got.out), hex(want.out));
        EXPECT_EQ(got.tag, want.tag);
        setUp(s, 2, mode, kKey256, kIv, 0);
        // Decryption reads the expected tag from authTag, so the generic cipher's own tag is put
        // there. It matters to GCM only, which would otherwise refuse the data.
        assign(s.authTag, fromHex(got.tag));
        EXPECT_EQ(hex(oneShot(false, generic, s, got.out).out), hex(data));
    }
    sarvik::_svSymSettings s;
    setUp(s, 2, sarvik::CIPHER_MODE_XTS, kKey256, kIv);
    RecordingLog log;
    sarvik::DataBuffer in, out;
    assign(in, data);
    // Blocks of 16 bytes with AES inside are not enough for XTS: the generic code has no version
    // of it, so the framework turns the mode down by cipher.
    EXPECT_FALSE(generic.encryptAll(s, in, out, log));
    EXPECT_TRUE(log.hasError("XTS mode is only possible with AES encryption.")) << log.allErrors();
}

// Segments under one context continue each other: CBC, CFB, OFB and CTR over 8- and 16-byte
// blocks give the same bytes in pieces as in one call, and decrypt back.
TEST(CipherFramework, SegmentsChainLikeOneCall) {
    GenericBlockCipher eight(8);
    auto aes = makeCipher(2);
    const Bytes data = pattern(96);
    // The cast gives both list elements one pointer type, without which the braced list would not
    // compile.
    for (sarvik::_svCrypt *cipher : {static_cast<sarvik::_svCrypt *>(&eight), aes.get()})
        for (int mode : {0, 2, 3, 5}) {
            SCOPED_TRACE(std::to_string(cipher->blockSize) + "-byte blocks, mode " + std::to_string(mode));
            // CTR may be cut anywhere, here at offsets 5, 16 and 33, so unused keystream has to
            // carry over to the next segment. The other modes refuse partial blocks, so their
            // pieces are one block, then 32 bytes, then the rest.
            const std::vector<size_t> pieces =
                mode == 3 ? std::vector<size_t>{5, 11, 17} : std::vector<size_t>{cipher->blockSize, 32};
            sarvik::_svSymSettings s;
            setUp(s, cipher->cryptAlg, mode, Bytes(kKey256.begin(), kKey256.begin() + 16),
                  Bytes(kIv.begin(), kIv.begin() + cipher->blockSize));
            Outcome whole = segments(true, *cipher, s, data, {});
            Outcome split = segments(true, *cipher, s, data, pieces);
            ASSERT_TRUE(whole.ok && split.ok);
            EXPECT_EQ(hex(split.out), hex(whole.out));
            // Without this, a cipher that merely copied its input would pass the other
            // comparisons.
            EXPECT_NE(hex(whole.out), hex(data));
            EXPECT_EQ(hex(segments(false, *cipher, s, whole.out, pieces).out), hex(data));
        }
}

// A CTR counter of all 0xFF bytes wraps to all zeros.
TEST(CipherFramework, CtrCounterWrapsToZero) {
    auto aes = makeCipher(2);
    sarvik::_svSymSettings s;
    setUp(s, 2, sarvik::CIPHER_MODE_CTR, kKey256, Bytes(16, 0xff));
    // Encrypting zeros gives the keystream itself, so the output can be compared directly with
    // encrypted counter blocks.
    const Bytes out = segments(true, *aes, s, Bytes(32, 0), {}).out;
    sarvik::AesCore core;
    core.setKey(kKey256.data(), 32);
    uint8_t blocks[32];
    // The two expected counter values are sixteen 0xFF bytes and then sixteen zero bytes; the
    // carry out of the top byte is dropped.
    std::fill(blocks, blocks + 16, 0xff);
    std::fill(blocks + 16, blocks + 32, 0);
    core.encryptBlocks(blocks, blocks, 2);
    EXPECT_EQ(hex(out), testsupport::toHex(blocks, 32));
}

TEST(CipherFramework, PaddingSchemes) {
    GenericBlockCipher eight(8);
    auto aes = makeCipher(2);
    // Scheme 0 always adds something, so 0 bytes become 16 and 16 become 32, whereas scheme 3
    // leaves a full 32 bytes alone. Modes 2, 3 and 5 are never padded: 20 bytes stay 20.
    struct Case {
        sarvik::_svCrypt *cipher;
        int mode, scheme;
        size_t len, outLen;
    } cases[] = {
        {aes.get(), 0, 0, 0, 16},  {aes.get(), 0, 0, 16, 32}, {aes.get(), 0, 0, 5, 16},  {aes.get(), 0, 1, 16, 32},
        {aes.get(), 0, 2, 13, 16}, {aes.get(), 0, 3, 32, 32}, {aes.get(), 1, 3, 13, 16}, {&eight, 0, 4, 13, 16},
        {&eight, 0, 0, 8, 16},     {aes.get(), 2, 0, 20, 20}, {aes.get(), 5, 0, 20, 20}, {aes.get(), 3, 0, 20, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " scheme " + std::to_string(c.scheme) + " length " +
                     std::to_string(c.len));
        const Bytes data = pattern(c.len, static_cast<uint32_t>(c.len));
        sarvik::_svSymSettings s;
        // The settings are made for cipher id 2 even when the 8-byte cipher runs, so both get the
        // full 256-bit key; only the IV is cut to the block size.
        setUp(s, 2, c.mode, kKey256, Bytes(kIv.begin(), kIv.begin() + c.cipher->blockSize), c.scheme);
        Outcome e = oneShot(true, *c.cipher, s, data);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.out.size(), c.outLen);
        Outcome d = oneShot(false, *c.cipher, s, e.out);
        ASSERT_TRUE(d.ok);
        // Schemes 0 and 1 are removed; the others stay.
        const bool removed = c.scheme <= 1 || c.mode == 2 || c.mode == 3 || c.mode == 5;
        // The min keeps the range inside d.out if too little came back, so that shows as a
        // mismatch instead of a read past the end.
        EXPECT_EQ(hex(Bytes(d.out.begin(), d.out.begin() + std::min(d.out.size(), c.len))), hex(data));
        EXPECT_EQ(d.out.size(), removed ? c.len : c.outLen);
        if (c.scheme == 4) {
            // Scheme 4 fills with spaces, which decryption leaves in place: 13 bytes become 16 and
            // end in three 0x20 bytes.
            EXPECT_EQ(hex(Bytes(d.out.begin() + c.len, d.out.end())), "202020");
        }
    }
}

// A PKCS#7 decryption whose padding does not check out fails and appends nothing (wrong key,
// last byte 17, a short run such as 1,4,4,4).
TEST(CipherFramework, BadPkcs7PaddingIsRefused) {
    auto aes = makeCipher(2);
    sarvik::AesCore core;
    core.setKey(kKey256.data(), 32);
    for (const char *plain : {"00000000000000000000000000000011", "000000000000000000000000"
                                                                  "01040404"}) {
        Bytes block = fromHex(plain), ct(16);
        uint8_t chain[16];
        std::copy(kIv.begin(), kIv.end(), chain);
        // The block is encrypted without the framework, which would add padding of its own.
        // cbcEncrypt takes a writable chain block, hence the copy of the constant IV.
        core.cbcEncrypt(chain, block.data(), ct.data(), 1);
        sarvik::_svSymSettings s;
        setUp(s, 2, sarvik::CIPHER_MODE_CBC, kKey256, kIv, 0);
        RecordingLog log;
        sarvik::DataBuffer in, out;
        assign(in, ct);
        EXPECT_FALSE(aes->decryptAll(s, in, out, log)) << plain;
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_TRUE(log.hasError("The decrypted data does not end in valid PKCS7 padding."));
        // Scheme 2 removes nothing and never fails.
        setUp(s, 2, sarvik::CIPHER_MODE_CBC, kKey256, kIv, 2);
        // Getting the exact plaintext back also proves that the ciphertext was sound, so the
        // failure above came from the padding check alone.
        EXPECT_EQ(hex(oneShot(false, *aes, s, ct).out), plain);
    }
}

// GCM: an empty message gives a 16-byte tag; a 12-byte prefix of the tag is accepted, shorter
// or empty expected tags are not; a missing or over-long IV is refused; DES-sized blocks too.
TEST(CipherFramework, GcmTagAndIvRules) {
    auto aes = makeCipher(2);
    sarvik::_svSymSettings s;
    setUp(s, 2, sarvik::CIPHER_MODE_GCM, kKey256, Bytes(kIv.begin(), kIv.begin() + 12));
    assign(s.authTag, Bytes(12, 0)); // replaced: encryption always yields 16 bytes
    Outcome e = oneShot(true, *aes, s, {});
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(e.out.empty());
    ASSERT_EQ(e.tag.size(), 32u);
    const Bytes tag = fromHex(e.tag);
    // The cases separate length from content: 16 and 12 correct bytes pass, 8 correct bytes and
    // none are too few, and 16 zero bytes have the right length but the wrong value.
    struct Expect {
        Bytes tag;
        bool ok;
    } expects[] = {{tag, true},
                   {Bytes(tag.begin(), tag.begin() + 12), true},
                   {Bytes(tag.begin(), tag.begin() + 8), false},
                   {{}, false},
                   {Bytes(16, 0), false}};
    for (const Expect &x : expects) {
        assign(s.authTag, x.tag);
        RecordingLog log;
        sarvik::DataBuffer in, out;
        // The message is empty, so the result rests on the tag alone. Too short, empty and wrong
        // tags all give the same error.
        EXPECT_EQ(aes->decryptAll(s, in, out, log), x.ok) << hex(x.tag);
        if (!x.ok) {
            EXPECT_TRUE(log.hasError("GCM decrypt authentication tag not equal to the expected value."));
            EXPECT_TRUE(log.hasPrefix("D:decryptTag=") && log.hasPrefix("D:expectedTag="));
        }
    }

    struct IvCase {
        Bytes iv;
        int ivLength;
        const char *error;
    } ivs[] = {{{}, 0, "GCM needs an IV."}, {Bytes(16, 1), 20, "GCM IV length is beyond the IV held."}};
    for (const IvCase &c : ivs) {
        sarvik::_svSymSettings t;
        setUp(t, 2, sarvik::CIPHER_MODE_GCM, kKey256, c.iv);
        // This overrides the length that setUp stored. In the second case it claims 20 bytes where
        // 16 are held, which has to be refused before the IV is read.
        t.ivLength = c.ivLength;
        RecordingLog log;
        sarvik::DataBuffer in, out;
        EXPECT_FALSE(aes->encryptAll(t, in, out, log));
        EXPECT_TRUE(log.hasError(c.error)) << log.allErrors();
    }
    GenericBlockCipher eight(8);
    RecordingLog log;
    sarvik::_svCryptContext ctx;
    // s still holds a valid key and a 12-byte IV, so the block size is the only thing left to
    // object to; GCM is defined for 16-byte blocks only.
    EXPECT_FALSE(eight.gcm_encrypt_setup(&ctx, s, log));
    EXPECT_TRUE(log.hasError("Incompatible encryption algorithm"));
}

// One context carries record after record, as a TLS direction does; a new key in between must not
// reuse anything made for the old one.
TEST(CipherFramework, GcmContextReusedAcrossRecordsAndKeys) {
    auto aes = makeCipher(2);
    const Bytes data = pattern(300);
    const Bytes otherKey = pattern(32, 5);
    sarvik::_svSymSettings s;
    sarvik::_svCryptContext ctx;
    RecordingLog log;
    // The second pass repeats the key, where keeping values derived from it is fine; the third
    // changes it, where keeping them would give a wrong ciphertext or tag.
    for (const Bytes *key : {&kKey256, &kKey256, &otherKey}) {
        setUp(s, 2, sarvik::CIPHER_MODE_GCM, *key, Bytes(kIv.begin(), kIv.begin() + 12));
        Outcome fresh = oneShot(true, *aes, s, data);
        sarvik::DataBuffer out;
        // The order is fixed for each record: key the cipher, start GCM, process the data, finish
        // the tag. GCM's setup needs the keyed cipher to derive its hash key.
        ASSERT_TRUE(aes->initCrypt(true, s, &ctx, log));
        ASSERT_TRUE(aes->gcm_encrypt_setup(&ctx, s, log));
        ASSERT_TRUE(aes->encryptSegment(&ctx, s, data.data(), static_cast<uint32_t>(data.size()), out, log));
        ASSERT_TRUE(aes->gcm_encrypt_finalize(&ctx, s, log));
        EXPECT_EQ(hex(toBytes(out)), hex(fresh.out));
        EXPECT_EQ(hex(toBytes(s.authTag)), fresh.tag);
    }
}

// A streamed encryption (the chunk steps under one context, keyed once) gives exactly what the
// one-shot call gives, whatever the chunk boundaries (some very short); a streamed
// ChaCha20-Poly1305 ends with its tag; XTS steals from the block before a short last chunk. The
// input buffers are left as they were.
TEST(CipherFramework, ChunkedEqualsOneShot) {
    // 150000 is 9375 whole AES blocks and 150005 leaves 5 bytes over, which means padding for CBC
    // and ciphertext stealing for XTS.
    for (size_t total : {150000u, 150005u}) {
        const Bytes data = pattern(total, 99);
        struct Case {
            int cipherId, mode;
        } cases[] = {{2, sarvik::CIPHER_MODE_CBC},
                     {2, sarvik::CIPHER_MODE_CTR},
                     {2, sarvik::CIPHER_MODE_GCM},
                     {2, sarvik::CIPHER_MODE_XTS},
                     {444, sarvik::CIPHER_MODE_CHACHA20_POLY1305}};
        // The generator is created outside the code-path loop, so it runs on and each path gets
        // different chunk boundaries.
        std::mt19937 rng(4);
        forEachCodePath([&] {
            for (const Case &c : cases) {
                SCOPED_TRACE("cipher " + std::to_string(c.cipherId) + " mode " + std::to_string(c.mode));
                auto cipher = makeCipher(c.cipherId);
                const bool aead = c.mode == sarvik::CIPHER_MODE_GCM || c.mode == sarvik::CIPHER_MODE_CHACHA20_POLY1305;
                const Bytes iv(kIv.begin(), kIv.begin() + (aead ? 12 : 16));
                sarvik::_svSymSettings s;
                setUp(s, c.cipherId, c.mode, kKey256, iv);
                Outcome whole = oneShot(true, *cipher, s, data);
                ASSERT_TRUE(whole.ok);
                for (int round = 0; round < 3; ++round) {
                    setUp(s, c.cipherId, c.mode, kKey256, iv);
                    RecordingLog log;
                    // Each round has its own context, keyed once before the first chunk.
                    // Everything that links the chunks, such as the chain block, counter and
                    // running tag, has to live in it or in the cipher object.
                    sarvik::_svCryptContext ctx;
                    sarvik::DataBuffer out;
                    EXPECT_TRUE(ctx.loadIv(cipher->blockSize, s, log));
                    ASSERT_TRUE(cipher->initCrypt(true, s, &ctx, log));
                    if (c.mode == sarvik::CIPHER_MODE_GCM) {
                        ASSERT_TRUE(cipher->gcm_encrypt_setup(&ctx, s, log));
                    }
                    if (c.mode == sarvik::CIPHER_MODE_CHACHA20_POLY1305) {
                        ASSERT_TRUE(cipher->aead_encrypt_setup(&ctx, s, log));
                    }
                    for (size_t pos = 0; pos < data.size();) {
                        // Round 0: 50,000-byte chunks, so that 150,005 bytes end in a 5-byte chunk.
                        size_t n = round == 0 ? 50000 : rng() % 4 ? 1 + rng() % 70000 : 1 + rng() % 20;
                        n = std::min(n, data.size() - pos);
                        const Bytes piece(data.begin() + pos, data.begin() + pos + n);
                        sarvik::DataBuffer in;
                        assign(in, piece);
                        pos += n;
                        // pos has already moved past this piece, so the last-chunk flag is true
                        // for exactly the piece that reaches the end. That flag triggers the
                        // padding, the stealing and the tag.
                        ASSERT_TRUE(cipher->encryptChunk(&ctx, s, pos == data.size(), in, out, log)) << log.allErrors();
                        EXPECT_EQ(toBytes(in), piece);
                    }
                    Bytes expect = whole.out;
                    // Only ChaCha20-Poly1305 puts the tag into the stream; GCM leaves it in
                    // authTag alone.
                    if (c.mode == sarvik::CIPHER_MODE_CHACHA20_POLY1305) {
                        const Bytes tag = fromHex(whole.tag);
                        expect.insert(expect.end(), tag.begin(), tag.end());
                    }
                    EXPECT_EQ(toBytes(out), expect);
                    EXPECT_EQ(hex(toBytes(s.authTag)), whole.tag);
                }
            }
        });
    }
}

// AES keying: keyLength alone picks the variant, the key cut or zero-extended to it; an empty
// key is refused rather than taken as zeros.
TEST(CipherFramework, AesKeyLengths) {
    auto aes = makeCipher(2);
    const Bytes block = pattern(16);
    // The helper overwrites the key length that setUp derived from the key's size, so the two can
    // disagree, and hands back the value keying leaves in the settings. One unpadded block is
    // enough to compare keys.
    auto ecb = [&](const Bytes &key, int keyLength, int *after = nullptr) {
        sarvik::_svSymSettings s;
        setUp(s, 2, sarvik::CIPHER_MODE_ECB, key, {});
        s.keyLength = keyLength;
        Outcome o = segments(true, *aes, s, block, {});
        if (after) *after = s.keyLength;
        return o;
    };
    int after = 0;
    const Bytes key16(kKey256.begin(), kKey256.begin() + 16);
    // 100 bits go up to 128 and 160 to 192, where the 16-byte key must act like the same key
    // followed by 8 zero bytes. The reverse case further down asks for 128 bits of a 32-byte key
    // and uses its first 16 bytes.
    EXPECT_EQ(hex(ecb(key16, 100, &after).out), hex(ecb(key16, 128).out));
    EXPECT_EQ(after, 128);
    Bytes key24 = key16;
    key24.resize(24, 0);
    EXPECT_EQ(hex(ecb(key16, 160, &after).out), hex(ecb(key24, 192).out));
    EXPECT_EQ(after, 192);
    EXPECT_EQ(hex(ecb(kKey256, 128).out), hex(ecb(key16, 128).out));
    EXPECT_FALSE(ecb({}, 256).ok);
}

TEST(CipherFramework, AesEncryptionOfSecrets) {
    RecordingLog log;
    sarvik::DataBuffer key, out, back;
    assign(key, kKey256);
    const uint8_t one = 0x42;
    // A length of 0 succeeds and writes nothing, not even a block of padding, whereas the single
    // byte below becomes a padded 16-byte block.
    EXPECT_TRUE(sarvik::aesEncryptWithKey(256, nullptr, key, &one, 0, out, log));
    EXPECT_EQ(out.getSize(), 0u);
    ASSERT_TRUE(sarvik::aesEncryptWithKey(256, nullptr, key, &one, 1, out, log));
    EXPECT_EQ(out.getSize(), 16u);
    ASSERT_TRUE(sarvik::aesDecryptWithKey(256, nullptr, key, out.getData(), out.getSize(), back, log));
    EXPECT_EQ(hex(toBytes(back)), "42");
    sarvik::DataBuffer again;
    ASSERT_TRUE(sarvik::aesEncryptWithKey(256, nullptr, key, &one, 1, again, log));
    EXPECT_TRUE(again.equals(out)) << "a zero IV makes the ciphertext repeat";
    // A null pointer is refused once the length is not 0.
    EXPECT_FALSE(sarvik::aesEncryptWithKey(256, nullptr, key, nullptr, 4, out, log));
}

} // namespace
