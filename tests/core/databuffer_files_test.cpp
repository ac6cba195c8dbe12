// DataBuffer: file loading, XML and UTF-16 text, decimal and hex text, and block padding.
#include <cstring>

#include "common/codectest.h"
#include "platform/os/entropy.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/xstring.h"

using namespace sarvik;
using namespace codectest;
using testsupport::writeFile;

namespace {

// Reports failure for each request and leaves the caller's bytes untouched, so padding that needs
// random bytes can be made to fail on demand.
class FailingEntropy : public platform::EntropySource {
public:
    bool fill(void *, size_t) override { return false; }
};

} // namespace

TEST(DataBufferFiles, LoadWhole) {
    testsupport::TempDir dir;
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("ten"), "0123456789");
    DataBuffer db;
    // Old content is put in first because loading an empty file succeeds and must still leave size
    // 0, not these five bytes.
    EXPECT_TRUE(db.append("stale", 5));
    _svLogger log;
    EXPECT_TRUE(db.loadFile(dir.file("empty").c_str(), &log));
    EXPECT_EQ(db.getSize(), 0u);
    EXPECT_TRUE(db.loadFile(dir.file("ten").c_str(), nullptr));
    EXPECT_EQ(bytesOf(db), "0123456789");
    // The capacity is the ten bytes read plus 32 spare ones.
    EXPECT_EQ(db.getCapacity(), 42u);
    EXPECT_FALSE(db.loadFile(dir.file("missing").c_str(), &log));
    EXPECT_EQ(db.getSize(), 0u); // never the previous content
    EXPECT_NE(logText(log).find("Failed to open for read."), std::string::npos);
}

TEST(DataBufferFiles, LoadWithHeader) {
    testsupport::TempDir dir;
    writeFile(dir.file("small"), "ab");
    // The first four bytes are a little-endian length that counts itself. A length of 4 therefore
    // leaves no header and is refused, while 8 in the next file means the prefix plus the four
    // bytes HEAD.
    writeFile(dir.file("four"), std::string("\x04\0\0\0body", 8));
    writeFile(dir.file("eight"), std::string("\x08\0\0\0HEADbody", 12));
    writeFile(dir.file("beyond"), std::string("\xFF\0\0\0HEADbody", 12));
    DataBuffer db, header;
    _svLogger log;
    // A file too short for the length prefix still returns true and logs a message, so the return
    // value alone does not tell that a header was read.
    EXPECT_TRUE(db.loadFileWithHeader(dir.file("small").c_str(), header, 100, &log));
    EXPECT_NE(logText(log).find("File is empty or too small"), std::string::npos);
    EXPECT_FALSE(db.loadFileWithHeader(dir.file("four").c_str(), header, 100, &log));
    EXPECT_NE(logText(log).find("Invalid header size"), std::string::npos);
    // The limit is compared with the same self-counting length: 8 is refused against 7 here and
    // accepted against 8 below.
    EXPECT_FALSE(db.loadFileWithHeader(dir.file("eight").c_str(), header, 7, &log));
    // A header length past the end of the file is refused rather than read as a negative body.
    EXPECT_FALSE(db.loadFileWithHeader(dir.file("beyond").c_str(), header, 1000, &log));
    EXPECT_TRUE(db.loadFileWithHeader(dir.file("eight").c_str(), header, 8, &log));
    EXPECT_EQ(bytesOf(header), "HEAD");
    EXPECT_EQ(bytesOf(db), "body");
    EXPECT_EQ(db.getCapacity(), 8u);
}

TEST(DataBufferFiles, LoadChunk) {
    testsupport::TempDir dir;
    writeFile(dir.file("f"), "0123456789");
    const std::string f = dir.file("f");
    DataBuffer db;
    LogNull log;
    EXPECT_TRUE(db.loadFileChunk(f.c_str(), 3, 4, log));
    EXPECT_EQ(bytesOf(db), "3456");
    // Only three bytes remain after offset 7, so the read is cut to them. The block is sized by
    // those three, not by the 100 asked for, and the larger one from the previous read is not
    // kept.
    EXPECT_TRUE(db.loadFileChunk(f.c_str(), 7, 100, log));
    EXPECT_EQ(bytesOf(db), "789");
    EXPECT_EQ(db.getCapacity(), 3u);
    EXPECT_TRUE(db.loadFileChunk(f.c_str(), 0, 2, log));
    EXPECT_EQ(bytesOf(db), "01");
    // An offset equal to the file size leaves nothing to read. That counts as a failure and also
    // drops the content of the previous call.
    EXPECT_FALSE(db.loadFileChunk(f.c_str(), 10, 4, log));
    EXPECT_EQ(db.getSize(), 0u);
    EXPECT_FALSE(db.loadFileChunk(f.c_str(), -1, 4, log));
    EXPECT_FALSE(db.loadFileChunk(f.c_str(), 0, 0, log));
    EXPECT_FALSE(db.loadFileChunk(nullptr, 0, 4, log));
}

// XML in each encoding Python writes becomes the UTF-8 text.
TEST(DataBufferText, XmlToUtf8) {
    const std::string doc = "<?xml version=\"1.0\"?><r>caf\xC3\xA9 \xE6\x97\xA5</r>";
    // The utf-16 and utf-8-sig forms start with a byte order mark and the other four have none, so
    // both kinds must be recognised. The mark must also be removed, as the result has to equal doc
    // exactly.
    const std::vector<std::string> encoded =
        hexLines(python("import sys\n"
                        "t = sys.stdin.read()\n"
                        "for cs in ('utf-16', 'utf-16-le', 'utf-16-be', 'utf-32-le', 'utf-32-be', 'utf-8-sig'):\n"
                        "    print(t.encode(cs).hex())\n",
                        doc));
    ASSERT_EQ(encoded.size(), 6u);
    for (const std::string &e : encoded) {
        DataBuffer db;
        EXPECT_TRUE(db.append(e.data(), e.size()));
        LogNull log;
        EXPECT_TRUE(db.convertXmlToUtf8(log));
        EXPECT_EQ(bytesOf(db), doc) << hex(e);
    }
    // The declared charset, single-quoted, ending at its quote.
    DataBuffer latin;
    // Byte E9 becomes C3 A9, but the declaration keeps its ISO-8859-1 name: the bytes are
    // converted and the text is not rewritten.
    const std::string latinDoc = "<?xml version='1.0' encoding='ISO-8859-1' standalone=\"yes\"?><r>caf\xE9</r>";
    EXPECT_TRUE(latin.append(latinDoc.data(), latinDoc.size()));
    LogNull log;
    EXPECT_TRUE(latin.convertXmlToUtf8(log));
    EXPECT_EQ(bytesOf(latin), "<?xml version='1.0' encoding='ISO-8859-1' standalone=\"yes\"?><r>caf\xC3\xA9</r>");
    // "utf-16" declared over text without zero bytes is left alone; so is an unknown charset.
    for (const char *same : {"<?xml version=\"1.0\" encoding=\"utf-16\"?><r/>",
                             "<?xml version=\"1.0\" encoding=\"x-none\"?><r>\xE9</r>", "<r/>"}) {
        DataBuffer db;
        EXPECT_TRUE(db.append(same, std::strlen(same)));
        EXPECT_TRUE(db.convertXmlToUtf8(log));
        EXPECT_EQ(bytesOf(db), same);
    }
    DataBuffer empty;
    EXPECT_FALSE(empty.convertXmlToUtf8(log));

    StringBuffer enc;
    // The attribute name matches in upper case too, and spaces may surround the equals sign. The
    // calls below show that no XML prologue is needed around it and that an empty value counts as
    // not found.
    EXPECT_TRUE(DataBuffer::getXmlEncoding("<?xml version=\"1.0\" ENCODING = \"koi8-r\"?>", enc));
    EXPECT_EQ(text(enc), "koi8-r");
    EXPECT_TRUE(DataBuffer::getXmlEncoding("encoding='x'", enc));
    EXPECT_EQ(text(enc), "x");
    EXPECT_FALSE(DataBuffer::getXmlEncoding("encoding=\"\"", enc));
    EXPECT_FALSE(DataBuffer::getXmlEncoding("no declaration", enc));
}

TEST(DataBufferText, CharsetsAndDetection) {
    DataBuffer u16;
    EXPECT_TRUE(u16.append("c\0a\0f\0\xE9\0", 8));
    StringBuffer sb("old");
    EXPECT_TRUE(u16.utf16ToUtf8Sb(sb));
    EXPECT_EQ(text(sb), "caf\xC3\xA9");
    DataBuffer u8;
    EXPECT_TRUE(u16.utf16ToUtf8Db(u8));
    EXPECT_EQ(bytesOf(u8), "caf\xC3\xA9");
    DataBuffer koi;
    EXPECT_TRUE(koi.append("\xF0\xD2\xC9", 3));
    XString x("old");
    EXPECT_TRUE(koi.decodeCharsetToX("koi8-r", x));
    EXPECT_TRUE(x.equalsUtf8("\xD0\x9F\xD1\x80\xD0\xB8"));

    DataBuffer utf8Text, latinText, ascii;
    EXPECT_TRUE(utf8Text.append("caf\xC3\xA9", 5));
    EXPECT_TRUE(latinText.append("caf\xE9", 4));
    EXPECT_TRUE(ascii.append("cafe", 4));
    // Single-byte pages take every byte; UTF-16 refuses an odd length, which shows both branches.
    DataBuffer evenUtf8;
    EXPECT_TRUE(evenUtf8.append("na\xC3\xAFve", 6));
    // Five bytes cannot be whole UTF-16 units, so reading them as code page 1200 fails and UTF-8
    // wins. The six bytes of evenUtf8 do form three units, so the next answer is false.
    EXPECT_TRUE(utf8Text.looksLikeUtf8NotCodePage(1200));
    EXPECT_FALSE(evenUtf8.looksLikeUtf8NotCodePage(1200));
    EXPECT_FALSE(utf8Text.looksLikeUtf8NotCodePage(1252));
    EXPECT_FALSE(latinText.looksLikeUtf8NotCodePage(1253)); // no C2/C3 lead
    EXPECT_FALSE(ascii.looksLikeUtf8NotCodePage(1252));

    // FF FE 00 00 begins with the UTF-16 mark FF FE, so the longer mark must take precedence or
    // the first row would give 1200. Without a mark, zero bytes after the letters give 1200, zero
    // bytes before them give 1201, and text without zeros gives -1.
    const struct {
        std::string bytes;
        int cp;
    } detect[] = {
        {std::string("\xFF\xFE\0\0A\0\0\0", 8), 12000},
        {std::string("\xFF\xFE"
                     "A\0",
                     4),
         1200},
        {std::string("A\0B\0", 4), 1200},
        {std::string("\0A\0B", 4), 1201},
        {"ABC", -1},
        {std::string(33, 'x'), -1},
    };
    for (const auto &d : detect) {
        DataBuffer db;
        EXPECT_TRUE(db.append(d.bytes.data(), d.bytes.size()));
        EXPECT_EQ(db.detectEncoding(), d.cp) << hex(d.bytes);
    }
}

TEST(DataBufferText, HexAndDecimal) {
    StringBuffer out("x");
    // The separator goes between the bytes of one call, not between calls, which is why 01 and the
    // second 0A run together. A null pointer adds nothing and still succeeds.
    EXPECT_TRUE(DataBuffer::appendHexTo("\x0A\xFF\x01", 3, true, out));
    EXPECT_TRUE(DataBuffer::appendHexTo("\x0A", 1, true, out));
    EXPECT_TRUE(DataBuffer::appendHexTo(nullptr, 3, true, out));
    EXPECT_EQ(text(out), "x0A:FF:010A");
    const std::string big(700, '\xAB');
    DataBuffer db;
    EXPECT_TRUE(db.append(big.data(), big.size()));
    StringBuffer hexText;
    EXPECT_TRUE(db.appendHexToSb(hexText));
    EXPECT_EQ(hexText.getSize(), 1400u);

    // Characters other than digits separate the numbers, and empty fields are skipped. A value
    // above 255 makes the call fail, but the numbers before it stay appended: 300 fails after 1
    // and 2 are stored.
    const struct {
        const char *in;
        std::string out;
        bool ok;
    } lists[] = {
        {"1, 2,300", "\x01\x02", false},
        {"  0\t255\r\n7,,8", std::string("\0\xFF\x07\x08", 4), true},
        {"x1y2", "\x01\x02", true},
        {"99999999999999", "", false}, // no wrap-around to a small value
        {"", "", true},
    };
    for (const auto &l : lists) {
        DataBuffer d;
        EXPECT_EQ(d.appendDecimalList(l.in), l.ok) << l.in;
        EXPECT_EQ(bytesOf(d), l.out) << l.in;
    }
    DataBuffer d;
    EXPECT_TRUE(d.appendDecimalList(nullptr));
}

TEST(DataBufferPadding, AppendAndRemove) {
    // Schemes 0 and 1 add a whole block to content that already fills one, so 16 bytes become 32,
    // while schemes 2 and 3 add nothing there. Under scheme 0, 13 bytes get three bytes of value
    // 3.
    const struct {
        int scheme, block;
        uint32_t size, added;
        uint8_t last;
    } cases[] = {
        {0, 16, 16, 16, 0x10}, {0, 16, 13, 3, 3}, {0, 8, 5, 3, 3},     {0, 12, 0, 16, 0x10}, // 12 is taken as 16
        {1, 16, 16, 16, 16},   {1, 8, 7, 1, 1},   {2, 16, 16, 0, 0},   {2, 16, 10, 6, 0},
        {3, 16, 16, 0, 0},     {3, 8, 3, 5, 0},   {4, 16, 1, 15, ' '}, {9, 16, 1, 0, 0},
    };
    for (const auto &c : cases) {
        DataBuffer db;
        EXPECT_TRUE(db.appendByteN('a', c.size));
        EXPECT_EQ(db.appendPadding(c.scheme, c.block), static_cast<int32_t>(c.added)) << c.scheme << "/" << c.size;
        EXPECT_EQ(db.getSize(), c.size + c.added);
        if (c.added && c.scheme != 2) {
            EXPECT_EQ(db.lastByte(), c.last) << c.scheme;
        }
        for (uint32_t i = c.size; c.scheme == 0 && i < db.getSize(); ++i)
            EXPECT_EQ(db.byteAt(i), c.last);
    }

    // Scheme 0 needs the counted bytes to be equal, while scheme 1 goes by the last byte alone: a
    // final 7 cuts eight bytes to one. A count of 0, one above the block size (17 against 16) or
    // one above the content removes nothing, and the call still returns true.
    const struct {
        std::string content;
        int scheme;
        std::string after;
    } removals[] = {
        {"ab\x03\x03\x03", 0, "ab"}, {"ab\x01\x03\x03", 0, "ab\x01\x03\x03"},
        {"abcdefg\x07", 1, "a"},     {"\x05", 1, "\x05"}, // more than the content: left
        {"ab\x11", 0, "ab\x11"},     {std::string("ab\0", 3), 0, std::string("ab\0", 3)},
        {"ab\x01", 0, "ab"},         {"ab\x02\x02", 3, "ab\x02\x02"},
    };
    for (const auto &r : removals) {
        DataBuffer db;
        EXPECT_TRUE(db.append(r.content.data(), r.content.size()));
        LogNull log;
        EXPECT_TRUE(db.removePadding(r.scheme, 16, log));
        EXPECT_EQ(bytesOf(db), r.after) << hex(r.content);
    }
}

// Without the secure generator there is no random padding: the call fails and appends nothing.
TEST(DataBufferPadding, RandomPaddingNeedsTheGenerator) {
    FailingEntropy failing;
    // The failing source is declared before the scope object that holds its address, so it is
    // destroyed after it.
    platform::ScopedEntropySource scope(&failing);
    int failures = 0;
    // The generator takes a fresh entropy event every few draws, so a failing source shows soon.
    for (int i = 0; i < 12; ++i) {
        DataBuffer db;
        EXPECT_TRUE(db.appendByteN('a', 5));
        // Alternates between schemes 2 and 1; five bytes need 11 more to reach 16. A single call
        // may still succeed, but a failed one must leave the size at 5.
        const int32_t added = db.appendPadding(i % 2 ? 1 : 2, 16);
        if (added < 0) {
            ++failures;
            EXPECT_EQ(db.getSize(), 5u);
        } else {
            EXPECT_EQ(added, 11);
        }
    }
    EXPECT_GT(failures, 0);
}

// The last byte gives the number of padding bytes before it, which must hold the same value, so 2
// means three bytes in total. A final 0 is complete padding by itself, while 5 needs six bytes and
// that buffer has one.
TEST(DataBufferPadding, TlsCbcCheck) {
    const struct {
        std::string content;
        bool ok;
        const char *message;
    } cases[] = {
        {"data\x02\x02\x02", true, ""},
        {"data\x01\x02\x02", false, "incorrect padding byte value."},
        {"\x05", false, "data buffer not large enough for indicated padding."},
        {std::string("x\0", 2), true, ""},
        {"", false, "size is 0"},
    };
    for (const auto &c : cases) {
        DataBuffer db;
        EXPECT_TRUE(db.append(c.content.data(), c.content.size()));
        _svLogger log;
        EXPECT_EQ(db.checkTlsCbcPadding(log), c.ok) << hex(c.content);
        // Accepted rows have an empty message, which find reports at position 0, so this line only
        // constrains the refused rows.
        EXPECT_NE(logText(log).find(c.message), std::string::npos) << logText(log);
        EXPECT_EQ(bytesOf(db), c.content);
    }
}
