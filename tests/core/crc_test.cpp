// CRC-32 and Adler-32 against zlib and Python's binascii/zlib on random data, fed whole and in
// pieces of every awkward size.
#include "common/streamtest.h"

#include "sdk/core/cpufeatures.h"
#include "sdk/core/crc.h"

#include <zlib.h>

using namespace sarvik;
using namespace streamtest;

namespace {

// 0 is the start value and also the CRC of no bytes. An empty vector may hand over a null pointer,
// for which zlib returns that same 0.
uint32_t zlibCrc(const Bytes &b) {
    return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}
// Adler-32 starts from 1, not 0, and that is its value for empty input.
uint32_t zlibAdler(const Bytes &b) {
    return static_cast<uint32_t>(adler32(1, b.data(), static_cast<uInt>(b.size())));
}

// Uses the piece sizes in turn and starts over when they run out. With {0, 15, 16, 17} and 33
// bytes the calls get 0, 15, 16 and 2 bytes. Zero is a valid size, but a list needs at least one
// other size, or pos would never advance.
uint32_t crcInPieces(const Bytes &b, const std::vector<uint32_t> &pieces) {
    ZipCRC crc;
    size_t pos = 0;
    for (size_t i = 0; pos < b.size(); ++i) {
        // Cuts the last piece down to what is left, so a size such as 100000 simply takes the
        // rest.
        const size_t n = std::min<size_t>(pieces[i % pieces.size()], b.size() - pos);
        crc.addBytes(b.data() + pos, static_cast<uint32_t>(n));
        pos += n;
    }
    return crc.getCrc();
}

uint32_t adlerInPieces(const Bytes &b, const std::vector<uint32_t> &pieces) {
    uint32_t a = 1;
    size_t pos = 0;
    for (size_t i = 0; pos < b.size(); ++i) {
        const size_t n = std::min<size_t>(pieces[i % pieces.size()], b.size() - pos);
        // The returned value is the entire state, so passing it back in is all that is needed to
        // continue.
        a = adler32Update(a, b.data() + pos, static_cast<uint32_t>(n));
        pos += n;
    }
    return a;
}

TEST(ZipCRC, CheckValuesAndTable) {
    const Bytes check = testsupport::bytesOf("123456789");
    ZipCRC crc;
    EXPECT_EQ(crc.getCrc(), 0u);
    crc.addBytes(check.data(), 9);
    // The well-known check value of CRC-32 for these nine digits.
    EXPECT_EQ(crc.getCrc(), 0xCBF43926u);
    EXPECT_EQ(crc.getCrc(), 0xCBF43926u) << "reading does not end the checksum";
    // A null pointer is ignored whatever the count, and the checksum stays as it was.
    crc.addBytes(nullptr, 100);
    EXPECT_EQ(crc.getCrc(), 0xCBF43926u);
    crc.resetCrc();
    EXPECT_EQ(crc.getCrc(), 0u);

    // The table is that of the right-shifting form with 0xEDB88320.
    const uint32_t *t = ZipCRC::ensureTable();
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        // Entry i is i after eight single-bit steps. For 128 the first seven only shift it down to
        // 1; the eighth shifts out that bit and leaves 0xEDB88320.
        for (int k = 0; k < 8; ++k)
            v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        ASSERT_EQ(t[i], v) << i;
    }
    // Reversal works within the given width: bit 0 of 8 lands on bit 7. A width of zero or below
    // gives 0.
    EXPECT_EQ(reverseBits(1, 8), 0x80u);
    EXPECT_EQ(reverseBits(0x12345678u, 32), 0x1E6A2C48u);
    EXPECT_EQ(reverseBits(0xFF, 0), 0u);
    EXPECT_EQ(reverseBits(0xFF, -3), 0u);
}

TEST(ZipCRC, MatchesZlibWholeAndInPieces) {
    // A fixed seed, so a failing run can be repeated with the same pieces.
    std::mt19937 rng(7);
    // The sizes lie on and around 16 bytes, so pieces end just before, at and just after such a
    // block; {1} feeds single bytes.
    const std::vector<std::vector<uint32_t>> scripts = {
        {0, 15, 16, 17}, {1}, {16}, {15, 0, 17, 100000}, randomPieces(rng, 40, 5000)};
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 1000u, 65537u}) {
        const Bytes data = randomBytes(len, static_cast<uint32_t>(len) + 1);
        ZipCRC whole;
        whole.addBytes(data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_EQ(whole.getCrc(), zlibCrc(data)) << len;
        for (const auto &script : scripts)
            ASSERT_EQ(crcInPieces(data, script), zlibCrc(data)) << len;
    }
}

// Each vector path (512-bit folding, 128-bit folding, AVX2 sums) and the tables, at the sizes where
// the paths hand over to each other and from unaligned starts, against zlib.
TEST(Checksums, EveryPathAtItsBlockEdges) {
    // All features, then only the carry-less multiply and AVX2, then none, which leaves the
    // tables.
    const uint32_t masks[] = {CPU_ALL, CPU_PCLMUL | CPU_AVX2, 0};
    const size_t sizes[] = {0,   1,   15,  16,   17,   31,   32,   33,   63,   64,    65,
                            255, 256, 257, 1023, 1024, 1025, 5551, 5552, 5553, 11104, 70000};
    // The 64 spare bytes keep the largest size within the buffer even from the largest offset, 13.
    const Bytes data = randomBytes(70000 + 64, 5);
    // Bytes of 0xFF make the Adler sums grow as fast as they can.
    const Bytes ff(70000 + 64, 0xFF);
    for (const uint32_t mask : masks) {
        // Lives for one pass of the mask loop, so each mask applies to all sizes and offsets below
        // it and then ends.
        ScopedCryptoFeatures features(mask);
        for (const Bytes *source : {&data, &ff})
            for (const size_t size : sizes)
                for (const size_t offset : {0, 1, 3, 8, 13}) {
                    const uint8_t *p = source->data() + offset;
                    const uint32_t n = static_cast<uint32_t>(size);
                    ZipCRC crc;
                    crc.addBytes(p, n);
                    ASSERT_EQ(crc.getCrc(), static_cast<uint32_t>(crc32(0, p, n)))
                        << "mask " << mask << " size " << size << " at " << offset;
                    ASSERT_EQ(adler32Update(1, p, n), static_cast<uint32_t>(adler32(1, p, n)))
                        << "mask " << mask << " size " << size << " at " << offset;
                }
    }
}

// The value taken after 400 bytes must be that prefix's own checksum, and reading it must not
// disturb the state that the other 600 bytes build on.
TEST(ZipCRC, FeedingAfterGetCrcContinues) {
    const Bytes data = randomBytes(1000, 3);
    ZipCRC crc;
    crc.addBytes(data.data(), 400);
    const uint32_t mid = crc.getCrc();
    EXPECT_EQ(mid, zlibCrc(Bytes(data.begin(), data.begin() + 400)));
    crc.addBytes(data.data() + 400, 600);
    EXPECT_EQ(crc.getCrc(), zlibCrc(data));
}

TEST(Adler32, CheckValuesLongRunsAndPieces) {
    const Bytes check = testsupport::bytesOf("123456789");
    // The low half is 1 plus the digit codes, 478 or 0x01DE. The high half adds up the low sum
    // after each byte, 2334 or 0x091E.
    EXPECT_EQ(adler32Update(1, check.data(), 9), 0x091E01DEu);
    EXPECT_EQ(adler32Update(1, nullptr, 0), 1u);
    EXPECT_EQ(adler32Update(1, check.data(), 0), 1u);
    // With no data the previous value comes back unchanged, not the start value 1.
    EXPECT_EQ(adler32Update(0x12345678u, nullptr, 9), 0x12345678u);
    // Runs of 0xFF long enough to overflow sums that are not reduced in time.
    for (size_t len : {5552u, 5553u, 5554u, 11104u, 100000u, 1000000u}) {
        const Bytes ff(len, 0xFF);
        ASSERT_EQ(adler32Update(1, ff.data(), static_cast<uint32_t>(len)), zlibAdler(ff)) << len;
    }
    std::mt19937 rng(11);
    const auto pieces = randomPieces(rng, 30, 9000);
    for (size_t len : {1u, 100u, 5553u, 70000u}) {
        const Bytes data = randomBytes(len, static_cast<uint32_t>(len));
        EXPECT_EQ(adler32Update(1, data.data(), static_cast<uint32_t>(len)), zlibAdler(data));
        EXPECT_EQ(adlerInPieces(data, pieces), zlibAdler(data));
    }
}

TEST(Checksums, AgreeWithPython) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "python3 not installed";
    testsupport::TempDir dir;
    const std::string path = dir.file("random.bin");
    const Bytes data = randomBytes(300000, 99);
    writeFile(path, data);
    const std::string out =
        testsupport::runCommand("/usr/bin/python3 -c \"import binascii,zlib,sys; d=open(sys.argv[1],'rb').read(); "
                                "print(binascii.crc32(d), zlib.adler32(d))\" " +
                                path);
    ZipCRC crc;
    crc.addBytes(data.data(), static_cast<uint32_t>(data.size()));
    const uint32_t adler = adler32Update(1, data.data(), static_cast<uint32_t>(data.size()));
    // Python's print puts one space between the numbers and a newline after them, so the output
    // can be compared exactly.
    EXPECT_EQ(out, std::to_string(crc.getCrc()) + " " + std::to_string(adler) + "\n");
}

} // namespace
