// uuencode: the format's edge cases, the decoders' leniency, and both directions against
// sharutils' uuencode/uudecode and Python's binascii.
#include "sdk/codecs/uu.h"

#include <fstream>

#include "common/codectest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using namespace codectest;

namespace {

std::string uuEncode(const std::string &in, const char *mode = "644", const char *name = "cat.txt") {
    DataBuffer db;
    EXPECT_TRUE(db.append(in.data(), in.size()));
    StringBuffer out;
    Uu uu;
    EXPECT_TRUE(uu.encode(db, mode, name, out));
    return text(out);
}

struct UuDecoded {
    bool ok;
    std::string bytes, mode, name;
};

UuDecoded uuDecode(const std::string &in) {
    Uu uu;
    DataBuffer out;
    StringBuffer mode("stale"), name("stale");
    LogNull log;
    UuDecoded d;
    d.ok = uu.decodeFile(in.c_str(), out, mode, name, log);
    d.bytes = bytesOf(out);
    d.mode = text(mode);
    d.name = text(name);
    return d;
}

std::string withoutCr(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

} // namespace

TEST(Uu, EncodingFormat) {
    EXPECT_EQ(uuEncode("Cat"), "begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n");
    EXPECT_EQ(uuEncode(""), ""); // nothing at all, not even a begin line
    EXPECT_EQ(uuEncode("a", "", " "), "begin 644 file.dat\r\n!80``\r\n`\r\nend\r\n");
    // A zero value is '`' wherever it falls in a group, never a space.
    EXPECT_EQ(uuEncode(std::string(3, '\0')), "begin 644 cat.txt\r\n#````\r\n`\r\nend\r\n");
    EXPECT_EQ(uuEncode(std::string("\0\x10\0", 3)), "begin 644 cat.txt\r\n#`!``\r\n`\r\nend\r\n");
    // 46 bytes: a full 'M' line and a '!' line with one group.
    const std::string s46 = uuEncode(std::string(46, 'x'));
    EXPECT_EQ(s46.substr(19, 1), "M");
    EXPECT_NE(s46.find("\r\n!>```\r\n`\r\nend\r\n"), std::string::npos) << s46;
    // A mode or name with a line break would add lines of its own: refused.
    DataBuffer db;
    EXPECT_TRUE(db.append("x", 1));
    StringBuffer out;
    Uu uu;
    EXPECT_FALSE(uu.encode(db, "644", "a\r\nend\r\nbegin 777 evil", out));
    EXPECT_FALSE(uu.encode(db, "6\n44", "a", out));
    EXPECT_TRUE(out.isEmpty());
}

TEST(Uu, DecodeFile) {
    UuDecoded d = uuDecode("junk\nbegin 0644 cat.txt\n#0V%T\n`\nend\n");
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, "Cat");
    EXPECT_EQ(d.mode, "644");
    EXPECT_EQ(d.name, "cat.txt");
    // A space reads as zero like '`'; CRs are ignored; the name keeps its spaces.
    d = uuDecode("begin 600 my file\r\n#    \r\n \r\n");
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, std::string(3, '\0'));
    EXPECT_EQ(d.name, "my file");
    // Capitals are found too.
    d = uuDecode("BEGIN 600 x\n#0V%T\n");
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, "Cat");
    // No begin line, or no file name on it: false, outputs empty.
    for (const char *bad : {"#0V%T\n`\nend\n", "begin 644\n#0V%T\n", "begin x.txt\n#0V%T\n", ""}) {
        d = uuDecode(bad);
        EXPECT_FALSE(d.ok) << bad;
        EXPECT_EQ(d.mode, "");
        EXPECT_EQ(d.name, "");
    }
    // A missing '`' line: "end" ends the data without being read as data.
    EXPECT_EQ(uuDecode("begin 644 a\n#0V%T\nend\n").bytes, "Cat");
    // A line shorter than its length character claims reads no further than the text.
    EXPECT_EQ(uuDecode("begin 644 a\nM0V").bytes, std::string("C`") + std::string(43, '\0'));
}

TEST(Uu, DecodeLinesAndAllFiles) {
    Uu uu;
    DataBuffer out;
    LogNull log;
    EXPECT_TRUE(uu.decodeLines("#0V%T\n`\n", false, out, log)); // bare data lines
    EXPECT_EQ(bytesOf(out), "Cat");
    EXPECT_TRUE(uu.fileName().isEmpty());
    out.clear();
    EXPECT_TRUE(uu.decodeLines("begin 644 f.bin\n#0V%T\n", false, out, log)); // a begin line sets the flag
    EXPECT_EQ(text(uu.fileName()), "f.bin");
    EXPECT_FALSE(uu.decodeLines("#0V%T\n", true, out, log));
    StringBuffer sb("x\nbegin 644 g\n\"86(`\n`\nend\n");
    out.clear();
    EXPECT_TRUE(uu.decodeSb(sb, out, log));
    EXPECT_EQ(bytesOf(out), "ab");

    ExtIntArray offsets;
    EXPECT_EQ(uuFindBegins("begin a\nBEGIN b\nxbegin c", offsets), 2);
    EXPECT_EQ(offsets.elementAt(1), 17);

    DataBuffer all;
    const std::string twoFiles = "text before\r\n" + uuEncode("first", "644", "one.txt") + "let us begin here\r\n" +
                                 uuEncode("second!", "600", "two.bin");
    EXPECT_TRUE(all.append(twoFiles.data(), twoFiles.size()));
    ExtPtrArray files, names;
    files.setOwnsObjects(true);
    names.setOwnsObjects(true);
    EXPECT_EQ(uu.extractFiles(all, files, names, log), 2);
    ASSERT_EQ(files.getSize(), 2);
    EXPECT_EQ(bytesOf(*static_cast<DataBuffer *>(files.elementAt(0))), "first");
    EXPECT_EQ(text(*static_cast<StringBuffer *>(names.elementAt(1))), "two.bin");
    EXPECT_EQ(bytesOf(*static_cast<DataBuffer *>(files.elementAt(1))), "second!");
    EXPECT_EQ(bytesOf(all), twoFiles); // the buffer is given back as it was
}

// A file's data ends at its own "end" or where the next file begins: begin lines without an end
// give each file its own lines only, so the output is exactly as large as the input's data.
TEST(Uu, FilesWithoutEndTakeOnlyTheirOwnLines) {
    std::string lines;
    for (int i = 0; i < 20; ++i)
        lines += "M" + std::string(60, '!') + "\n"; // 45 bytes of 0x04 each
    const size_t files = 1500;
    std::string text;
    for (size_t i = 0; i < files; ++i)
        text += "begin 644 f" + std::to_string(i) + "\n" + lines;
    Uu uu;
    LogNull log;
    ExtPtrArray out, names;
    out.setOwnsObjects(true);
    names.setOwnsObjects(true);
    EXPECT_EQ(uu.decodeAllFiles(text.c_str(), out, names, log), static_cast<int>(files));
    for (int i = 0; i < out.getSize(); ++i)
        ASSERT_EQ(static_cast<DataBuffer *>(out.elementAt(i))->getSize(), 20u * 45) << "file " << i;
}

// Line by line the same as binascii.b2a_uu with backticks, and read back by it.
TEST(Uu, AgainstPythonBinascii) {
    const std::vector<std::string> blobs = randomBlobs(31, 60, 200);
    std::vector<std::string> encoded;
    for (const std::string &b : blobs)
        encoded.push_back(b.empty() ? "" : withoutCr(uuEncode(b, "644", "x")));
    const std::string out =
        python("import sys, binascii\n"
               "for line in sys.stdin:\n"
               "    data = bytes.fromhex(line)\n"
               "    lines = [binascii.b2a_uu(data[i:i+45], backtick=True) for i in range(0, len(data), 45)]\n"
               "    print(b''.join(lines).hex())\n",
               hexRecords(blobs));
    const std::vector<std::string> theirs = hexLines(out);
    ASSERT_EQ(theirs.size(), blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i) {
        if (blobs[i].empty()) continue;
        EXPECT_EQ(encoded[i], "begin 644 x\n" + theirs[i] + "`\nend\n");
        EXPECT_EQ(uuDecode("begin 644 x\n" + theirs[i]).bytes, blobs[i]);
    }
}

TEST(Uu, AgainstSharutils) {
    SKIP_WITHOUT_PROGRAM("uuencode");
    SKIP_WITHOUT_PROGRAM("uudecode");
    for (const std::string &b : randomBlobs(41, 12, 400)) {
        if (b.empty()) continue;
        testsupport::TempDir dir;
        {
            std::ofstream(dir.file("data"), std::ios::binary) << b;
            std::ofstream(dir.file("ours.uu"), std::ios::binary) << uuEncode(b, "600", "data.bin");
        }
        int rc = -1;
        const std::string theirs =
            testsupport::runCommand("cd '" + dir.path() + "' && chmod 600 data && uuencode data data.bin", &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(withoutCr(uuEncode(b, "600", "data.bin")), theirs);
        const UuDecoded d = uuDecode(theirs);
        EXPECT_EQ(d.bytes, b);
        EXPECT_EQ(d.mode, "600");
        testsupport::runCommand("cd '" + dir.path() + "' && uudecode -o back ours.uu", &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(testsupport::readFile(dir.file("back")), b);
    }
}
