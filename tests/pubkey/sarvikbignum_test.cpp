// SarvikBignum: the word array, its byte, MPI and SSH forms, the comparisons and masks the
// Diffie-Hellman code relies on, and the wiping of every block it frees.

#include "keytest.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/sarvikbignum.h"
#include "sdk/pubkey/sshdata.h"

#include <set>

using namespace keytest;
using namespace sarvik;

namespace {

Bytes bigEndian(const SarvikBignum &v) {
    DataBuffer out;
    EXPECT_TRUE(v.appendBigEndian(out));
    return bytesOf(out);
}

SarvikBignum *loadHex(SarvikBignum &v, const std::string &hex) {
    const Bytes b = testsupport::fromHex(hex);
    EXPECT_TRUE(v.loadBigEndian(b.data(), static_cast<uint32_t>(b.size())));
    return &v;
}

} // namespace

TEST(SarvikBignum, LoadingAndBitLengths) {
    // Leading zero bytes do not count: five bytes holding 1 fit one word. Zero still occupies one
    // word, has bit length 1 and is written as a single 00 byte. The 33-bit value shows the step
    // to a second word.
    struct {
        const char *hex;
        uint32_t words, bits;
        const char *back;
    } cases[] = {{"0000000001", 1, 1, "01"},
                 {"00", 1, 1, "00"},
                 {"0100000000", 2, 33, "0100000000"},
                 {"ffffffff", 1, 32, "ffffffff"},
                 {"80", 1, 8, "80"}};
    for (const auto &c : cases) {
        SarvikBignum v;
        loadHex(v, c.hex);
        EXPECT_EQ(v.wordCount(), c.words) << c.hex;
        EXPECT_EQ(v.bitLength(), c.bits) << c.hex;
        EXPECT_EQ(testsupport::toHex(bigEndian(v)), c.back) << c.hex;
    }
    SarvikBignum empty;
    EXPECT_EQ(empty.bitLength(), 1u);
    EXPECT_EQ(testsupport::toHex(bigEndian(empty)), "00");
    // A null pointer with a nonzero length is refused. So is setting zero through setUint32,
    // although the byte loader accepts 00 in the table above.
    EXPECT_FALSE(empty.loadBigEndian(nullptr, 3));
    EXPECT_FALSE(empty.setUint32(0));
    ASSERT_TRUE(empty.setUint32(0x01020304));
    EXPECT_EQ(testsupport::toHex(bigEndian(empty)), "01020304");
    // byteAt counts from the least significant byte, the reverse of the printed order, and reads 0
    // beyond the stored word.
    EXPECT_EQ(empty.byteAt(0), 4);
    EXPECT_EQ(empty.byteAt(3), 1);
    EXPECT_EQ(empty.byteAt(4), 0);
}

TEST(SarvikBignum, CompareShiftAndMask) {
    SarvikBignum five, padded, six;
    five.setUint32(5);
    six.setUint32(6);
    // Bits 0 and 2 make 5 in a two-word number whose upper word is zero. compare must go by value,
    // not by word count, and setBit must refuse 64, the first bit past the two words.
    ASSERT_TRUE(padded.allocWords(2));
    padded.setBit(0, 1);
    padded.setBit(2, 1);
    EXPECT_EQ(SarvikBignum::compare(five, padded), 0);
    EXPECT_EQ(SarvikBignum::compare(five, six), -1);
    EXPECT_EQ(SarvikBignum::compare(six, five), 1);
    EXPECT_FALSE(padded.setBit(64, 1));

    SarvikBignum p, half, mask;
    loadHex(p, "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd1");
    // The value is odd, so shifting right by one gives (p - 1) / 2. Its top bit was bit 191, so
    // the result has 191 bits and the mask must be 2^191 - 1, starting with 7f.
    ASSERT_TRUE(p.shiftRight(half, 1));
    EXPECT_EQ(testsupport::toHex(bigEndian(half)), "7fffffffffffffffe487ed5110b4611a62633145c06e0e68");
    ASSERT_TRUE(mask.setAllOnesMaskOf(half));
    EXPECT_EQ(mask.bitLength(), half.bitLength());
    EXPECT_EQ(testsupport::toHex(bigEndian(mask)), "7fffffffffffffffffffffffffffffffffffffffffffffff");
    SarvikBignum one, none;
    one.setUint32(1);
    // Shifting the value 1 right by two places would leave no bits, and is reported as a failure
    // rather than as zero.
    EXPECT_FALSE(one.shiftRight(none, 2));
    ASSERT_TRUE(none.setPowerOfTwo(40));
    EXPECT_EQ(testsupport::toHex(bigEndian(none)), "010000000000");
}

TEST(SarvikBignum, MpiAndMpIntForms) {
    LogNull log;
    SarvikBignum v;
    // An MPI starts with a two-byte bit count: 0009 is 9 bits, which take two bytes, 01 ff. Cut to
    // three bytes, the body is shorter than its count says.
    const Bytes mpi = testsupport::fromHex("000901ff");
    ASSERT_TRUE(v.loadMpi(mpi.data(), 4));
    EXPECT_EQ(testsupport::toHex(bigEndian(v)), "01ff");
    SarvikBignum shortMpi;
    EXPECT_FALSE(shortMpi.loadMpi(mpi.data(), 3));
    DataBuffer out;
    ASSERT_TRUE(v.appendMpi(out, log));
    EXPECT_EQ(hexOf(out), "000901ff");
    out.clear();
    // Zero is written with a bit count of 1 and one 00 byte, in line with bitLength() giving 1 for
    // it.
    SarvikBignum zero;
    ASSERT_TRUE(zero.allocWords(1));
    ASSERT_TRUE(zero.appendMpi(out, log));
    EXPECT_EQ(hexOf(out), "000100");

    mp_int m;
    ASSERT_TRUE(v.toMpInt(m));
    EXPECT_EQ(mpHex(m), "01ff");
    SarvikBignum back;
    ASSERT_TRUE(back.fromMpInt(m));
    EXPECT_EQ(SarvikBignum::compare(back, v), 0);
    // The conversion refuses a zero mp_int, so a caller must handle zero before it comes here.
    mp_int::setZero(&m);
    EXPECT_FALSE(back.fromMpInt(m));

    out.clear();
    // 80 has its top bit set and would read as negative in a signed form, hence the extra 00 in
    // front.
    SarvikBignum high;
    loadHex(high, "80");
    ASSERT_TRUE(high.appendSignedBigEndian(out));
    EXPECT_EQ(hexOf(out), "0080");

    // The reader takes exactly 20 bytes, moves cursor and lowers remaining through its reference
    // parameters. The leading 00 is consumed but dropped from the value, and the one byte left
    // over is too short for a second read.
    const Bytes twenty = testsupport::fromHex("000102030405060708090a0b0c0d0e0f10111213ff");
    const uint8_t *cursor = twenty.data();
    uint32_t remaining = 21;
    ASSERT_TRUE(loadBignum20(cursor, remaining, v));
    EXPECT_EQ(remaining, 1u);
    EXPECT_EQ(testsupport::toHex(bigEndian(v)), "0102030405060708090a0b0c0d0e0f10111213");
    EXPECT_FALSE(loadBignum20(cursor, remaining, v));
}

TEST(SarvikBignum, SshMpint) {
    // An SSH mpint is a four-byte length and a signed big-endian number. 80 needs a leading 00 and
    // so has length 2, while 7f does not and has length 1.
    struct {
        const char *value, *mpint;
    } cases[] = {{"80", "000000020080"}, {"7f", "000000017f"}, {"0100", "000000020100"}, {"ff00", "0000000300ff00"}};
    for (const auto &c : cases) {
        mp_int v;
        setMpHex(v, c.value);
        DataBuffer out;
        ASSERT_TRUE(sshWriteMpInt(v, out));
        EXPECT_EQ(hexOf(out), c.mpint);
    }
    // A zero value is refused, and the refusal must not leave a half-written length in the buffer.
    mp_int zero;
    DataBuffer out;
    EXPECT_FALSE(sshWriteMpInt(zero, out));
    EXPECT_TRUE(out.isEmpty());
}

namespace {
// The observer is a plain function pointer with no context argument, so the set it fills is
// reached through this global.
std::set<const void *> *g_unwiped;
void recordUnwiped(const void *block) {
    // The observer sees the block before it is released: a wiped word block is all zero.
    const uint32_t *words = static_cast<const uint32_t *>(block);
    if (words[0] || words[1]) g_unwiped->insert(block);
}
} // namespace

TEST(SarvikBignum, EveryFreedBlockIsWiped) {
    std::set<const void *> unwiped;
    g_unwiped = &unwiped;
    setFreeObserverForTests(recordUnwiped);
    {
        // The inner scope makes both destructors run while the observer is still installed, so
        // their blocks are seen as well.
        SarvikBignum a, b;
        // Both words of this value are nonzero, so a block released with its contents intact is
        // noticed.
        loadHex(a, "0102030405060708");
        b.copyFrom(a);
        loadHex(a, "0a0b0c"); // replaces the first block
        ASSERT_TRUE(b.allocWords(70000) == false);
    }
    // The observer and the pointer are taken away before the local set goes out of scope; a later
    // release would otherwise write into a dead object.
    setFreeObserverForTests(nullptr);
    g_unwiped = nullptr;
    EXPECT_TRUE(unwiped.empty());
}
