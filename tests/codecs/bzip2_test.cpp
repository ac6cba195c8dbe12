// One-shot bzip2 decompression against streams made by the bzip2 program.
#include "sdk/codecs/bzip2.h"

#include <fstream>

#include "common/testsupport.h"

using sarvik::SarvikBzip2;

namespace {

// Some text with enough repetition for several Huffman tables and a second block at -1.
std::string sampleText() {
    std::string s;
    uint32_t x = 12345;
    while (s.size() < 150000) {
        x = x * 1103515245 + 12345;
        s += "word" + std::to_string((x >> 16) % 997) + ((x & 0x100) ? " " : "\n");
    }
    return s;
}

// The bzip2 program's stream of text, made at block size 1 (100k), so the sample takes two blocks.
std::vector<uint8_t> bzip2Cli(const std::string &text) {
    testsupport::TempDir dir;
    const std::string in = dir.file("in.txt");
    std::ofstream(in, std::ios::binary) << text;
    int rc = -1;
    testsupport::runCommand("bzip2 -1 -k '" + in + "'", &rc);
    EXPECT_EQ(rc, 0);
    return testsupport::bytesOf(testsupport::readFile(in + ".bz2"));
}

// Flips one bit at a bit offset (bzip2 fields after the first block header are not byte-aligned).
void flipBit(std::vector<uint8_t> &v, size_t bit) {
    v[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
}

// The bit offset of a 48-bit marker, searched from the end (the end-of-stream marker 0x177245385090).
size_t findMarkerFromEnd(const std::vector<uint8_t> &v, uint64_t marker) {
    for (size_t bit = v.size() * 8 - 48; bit-- > 0;) {
        uint64_t w = 0;
        for (size_t i = 0; i < 48; ++i)
            w = (w << 1) | ((v[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1);
        if (w == marker) return bit;
    }
    ADD_FAILURE() << "marker not found";
    return 0;
}

struct Bunzipped {
    bool ok;
    uint32_t len;
    std::string text;
};

Bunzipped decompress(const std::vector<uint8_t> &src, uint32_t room) {
    std::vector<uint8_t> dst(room + 1);
    uint32_t len = room;
    SarvikBzip2 bz;
    const bool ok = bz.decompressBuffer(dst.data(), &len, src.data(), static_cast<uint32_t>(src.size()));
    return {ok, len, std::string(dst.begin(), dst.begin() + std::min(len, room))};
}

class Bzip2Cli : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveProgram("bzip2")) SKIP_OR_FAIL() << "the bzip2 program is not installed";
        text = sampleText();
        stream = bzip2Cli(text);
    }
    std::string text;
    std::vector<uint8_t> stream;
};

TEST_F(Bzip2Cli, DecodesWholeStreamWithExactAndLargerRoom) {
    for (uint32_t room : {static_cast<uint32_t>(text.size()), static_cast<uint32_t>(text.size() + 100)}) {
        const Bunzipped d = decompress(stream, room);
        EXPECT_TRUE(d.ok) << room;
        EXPECT_EQ(d.len, text.size());
        EXPECT_EQ(d.text, text);
    }
}

TEST_F(Bzip2Cli, RoomOrSourceRunningOutFailsWithLengthUnchanged) {
    const uint32_t room = static_cast<uint32_t>(text.size());
    Bunzipped d = decompress(stream, room - 1);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.len, room - 1);

    std::vector<uint8_t> truncated(stream.begin(), stream.end() - 12);
    d = decompress(truncated, room + 10);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.len, room + 10);
}

TEST_F(Bzip2Cli, DamagedStreamsFailWithLengthZero) {
    const uint32_t room = static_cast<uint32_t>(text.size() + 10);
    struct Damage {
        const char *what;
        size_t bit;
    };
    const size_t eos = findMarkerFromEnd(stream, 0x177245385090ull);
    const Damage cases[] = {
        {"magic", 0},                    // 'B' of "BZh"
        {"first block CRC", 10 * 8 + 3}, // the CRC right after the first block marker
        {"stream CRC", eos + 48 + 5},    // the combined CRC after the end-of-stream marker
    };
    for (const Damage &c : cases) {
        std::vector<uint8_t> bad = stream;
        flipBit(bad, c.bit);
        const Bunzipped d = decompress(bad, room);
        EXPECT_FALSE(d.ok) << c.what;
        EXPECT_EQ(d.len, 0u) << c.what;
    }
}

TEST_F(Bzip2Cli, ConcatenatedStreamsDecodeOnlyTheFirst) {
    std::vector<uint8_t> second = bzip2Cli("second stream");
    std::vector<uint8_t> both = stream;
    both.insert(both.end(), second.begin(), second.end());
    const Bunzipped d = decompress(both, static_cast<uint32_t>(text.size() + 100));
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.text, text);
}

TEST(Bzip2, EmptySourceAndNullArguments) {
    uint8_t dst[4] = {};
    const uint8_t src[1] = {0};
    uint32_t len = 4;
    SarvikBzip2 bz;
    EXPECT_TRUE(bz.decompressBuffer(dst, &len, src, 0));
    EXPECT_EQ(len, 0u);

    len = 4;
    EXPECT_FALSE(bz.decompressBuffer(nullptr, &len, src, 1));
    EXPECT_FALSE(bz.decompressBuffer(dst, nullptr, src, 1));
    EXPECT_FALSE(bz.decompressBuffer(dst, &len, nullptr, 1));
    EXPECT_EQ(len, 4u);
}

} // namespace
