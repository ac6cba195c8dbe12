// gzip files: what we write is checked by gzip -t, gzip -d and Python; what gzip, pigz and Python
// write is read back; headers with every optional field, trailers, concatenated members, damaged
// and truncated files, and decompression in place (in a file, or in the replacement a body was
// written into).
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "compress_testutil.h"
#include "sdk/codecs/gzip.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/files.h"
#include "sdk/core/logger.h"
#include "sdk/core/output.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"

using namespace sarvik;
using compresstest::Bytes;

namespace {

// Replaces the contents and returns the same buffer, so a call can stand directly as the input
// argument of gzipData or unGzipData. The buffer belongs to the caller and must outlive the use of
// the reference.
DataBuffer &fill(DataBuffer &db, const Bytes &b) {
    db.clear();
    EXPECT_TRUE(db.append(b.data(), b.size()));
    return db;
}

Bytes toBytes(const DataBuffer &db) {
    return Bytes(db.getData(), db.getData() + db.getSize());
}

// What one decompression gave. The log is kept as text because the logger itself ends with unGzip,
// and the tests look for messages in it.
struct UnGzip {
    bool ok;
    Bytes out;
    std::string log;
};

// Runs unGzipData from memory to memory with its default output limit. The output is copied
// whether or not the call succeeded, so callers check ok before they compare it.
UnGzip unGzip(const Bytes &in) {
    DataBuffer src, dst;
    fill(src, in);
    _svLogger log;
    UnGzip r;
    r.ok = unGzipData(src, dst, log, nullptr);
    r.out = toBytes(dst);
    r.log = codectest::logText(log);
    return r;
}

bool haveTools() {
    return testsupport::haveProgram("gzip") && testsupport::haveProgram("python3");
}

// The ten header bytes carry no flags and a zero time. 0300 is a final deflate block with nothing
// in it, and the last eight bytes are the CRC-32 and the size, both 0 for an empty input.
TEST(GzipWrite, EmptyBodyIsTheMinimalMember) {
    DataBuffer in, out;
    LogNull log;
    ASSERT_TRUE(gzipData(in, 6, out, log, nullptr));
    EXPECT_EQ(testsupport::toHex(toBytes(out)), "1f8b08000000000000"
                                                "0b"
                                                "0300"
                                                "0000000000000000");
}

TEST(GzipWrite, HeaderFieldsAndToolsAcceptWhatWeWrite) {
    if (!haveTools()) SKIP_OR_FAIL() << "gzip and python3 are needed";
    testsupport::TempDir dir;
    const Bytes data = compresstest::sampleData(200000, 21);
    XString name, comment;
    name.setFromUtf8("billets-été.pdf"); // written in the ANSI code page (1252)
    comment.setFromUtf8("Vantoria");
    DataBuffer extra;
    // One subfield in the form the gzip format asks for: the two id letters, a little-endian
    // length of 4, then four bytes. The size 8 is given explicitly because the length contains a
    // NUL.
    ASSERT_TRUE(extra.append("AB\x04\x00"
                             "abcd",
                             8));
    UnixTime64 t;
    // The low 32 bits are 0x23456789, which is 591751049 in decimal, the time Python is expected
    // to read below.
    t.m_seconds = 0x1'2345'6789LL; // only the low 32 bits fit MTIME
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        _svMemoryDataSource src;
        src.takeData(data.data(), static_cast<uint32_t>(data.size()));
        const std::string path = dir.file("out" + std::to_string(level) + ".gz");
        LogNull log;
        OutputFile *f = createOutputFile(path.c_str(), log);
        ASSERT_NE(f, nullptr);
        _svIoParams io(nullptr);
        ASSERT_TRUE(gzipSource(src, level, *f, name, true, t, extra, comment, io, log));
        // The output object is deleted before the tools open the file, so that they read it
        // finished.
        delete f;
        int rc = 0;
        testsupport::runCommand("gzip -t '" + path + "' 2>&1", &rc);
        EXPECT_EQ(rc, 0) << "gzip -t refused " << path;
        const std::string d = testsupport::runCommand("gzip -dc '" + path + "'", &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(d == std::string(data.begin(), data.end()));
        // Python reads the member to its end, which makes it check the trailer, and then prints
        // the flag byte, the time and the raw name. The name starts at offset 20: 10 header bytes,
        // 2 for XLEN and 8 of extra data.
        const std::string fields =
            testsupport::runCommand("python3 -c \"import gzip,sys\nb=open(sys.argv[1],'rb').read()\n"
                                    "g=gzip.GzipFile(fileobj=open(sys.argv[1],'rb')); g.read()\n"
                                    "print(hex(b[3]), g.mtime, b[20:35])\" '" +
                                        path + "'",
                                    &rc);
        EXPECT_EQ(rc, 0) << fields;
        // 0x1c is the sum of the bits for extra data (4), name (8) and comment (0x10). The name
        // takes 15 bytes because é is the single byte E9 in code page 1252; in UTF-8 it would take
        // 17 and the slice would cut it.
        EXPECT_EQ(fields, "0x1c 591751049 b'billets-\\xe9t\\xe9.pdf'\n");
    }
}

// The member gzipData writes from memory is, byte for byte, the one gzipSource streams from a data
// source (which the tools above accept), and zlib's inflate gives the input back from it.
TEST(GzipWrite, InMemoryMemberIsTheStreamedOne) {
    // Random bytes hardly compress, so this input takes the path where the output is about as
    // large as the input. The fixed seed keeps it the same from run to run.
    Bytes noise(300000);
    std::mt19937 rng(77);
    for (auto &b : noise)
        b = static_cast<uint8_t>(rng());
    const Bytes inputs[] = {Bytes(), Bytes(1, 'x'), compresstest::sampleData(200000, 5),
                            compresstest::sampleData(3000000, 6), noise};
    for (const Bytes &data : inputs) {
        // Level 0 stores the data without compressing it, so the member grows slightly beyond its
        // input; the output buffer must cope with that as well.
        for (int level : {0, 1, 6, 9}) {
            SCOPED_TRACE(testing::Message() << data.size() << " bytes, level " << level);
            DataBuffer in, member, streamed;
            LogNull log;
            ASSERT_TRUE(gzipData(fill(in, data), level, member, log, nullptr));
            _svMemoryDataSource src;
            src.takeData(data.data(), static_cast<uint32_t>(data.size()));
            OutputDataBuffer sink(&streamed);
            _svIoParams io(nullptr);
            // No name, comment, extra data or time is passed, because gzipData takes none of them
            // and the two headers could not otherwise be equal.
            XString none;
            DataBuffer noExtra;
            UnixTime64 noTime;
            ASSERT_TRUE(gzipSource(src, level, sink, none, false, noTime, noExtra, none, io, log));
            EXPECT_TRUE(toBytes(member) == toBytes(streamed));

            // One byte more than needed. It gives inflate a valid output pointer even for the
            // empty input, where zlib would refuse a null one, and leaves room for a surplus byte
            // to show up in total_out.
            Bytes back(data.size() + 1);
            z_stream zs{};
            // 31 is the largest window, 15, plus 16, which tells zlib to expect a gzip header and
            // trailer and to check them.
            ASSERT_EQ(inflateInit2(&zs, 31), Z_OK);
            zs.next_in = const_cast<Bytef *>(member.getData());
            zs.avail_in = member.getSize();
            zs.next_out = back.data();
            zs.avail_out = static_cast<uInt>(back.size());
            // The whole member is present and the output has room, so one call has to reach the
            // end. Z_STREAM_END is returned after the trailer's CRC and size have been compared.
            EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
            EXPECT_EQ(zs.total_out, data.size());
            inflateEnd(&zs);
            back.resize(data.size());
            EXPECT_TRUE(back == data);
        }
    }
}

TEST(GzipWrite, ExtraDataLongerThanXlenIsCut) {
    DataBuffer out, extra;
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    fill(extra, big);
    XString none;
    UnixTime64 t;
    LogNull log;
    ASSERT_TRUE(writeGzipHeader(out, none, false, t, extra, none, log));
    // XLEN has 16 bits, and 70000 - 65536 leaves 4464. The data is cut to that same length, so a
    // reader that follows XLEN lands exactly on the end of the header. The size is asserted first
    // because the lines below read at fixed offsets.
    ASSERT_EQ(out.getSize(), 10u + 2 + 4464);
    EXPECT_EQ(out.getData()[3], 0x04);
    // XLEN is stored low byte first, directly after the ten fixed bytes.
    EXPECT_EQ(out.getData()[10] | out.getData()[11] << 8, 4464);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 4464, out.getData() + 12));
}

// A member header with every optional field, made with the given flags; FHCRC covers the bytes
// before it.
Bytes headerWith(uint8_t flags, const std::string &extra, const std::string &name, const std::string &comment,
                 bool goodHcrc = true) {
    // The fixed part is the id, method 8, the flags, four bytes of time and two more that the
    // reader does not judge. The optional fields must follow in the order the format sets: extra
    // data, name, comment, header CRC. An argument whose flag bit is clear is ignored.
    Bytes h = {0x1F, 0x8B, 8, flags, 1, 2, 3, 4, 2, 3};
    if (flags & 0x04) {
        h.push_back(static_cast<uint8_t>(extra.size()));
        h.push_back(static_cast<uint8_t>(extra.size() >> 8));
        h.insert(h.end(), extra.begin(), extra.end());
    }
    // The + 1 takes the terminating NUL along, which is what marks the end of the name in the
    // header. An empty name is thus one zero byte.
    if (flags & 0x08) h.insert(h.end(), name.c_str(), name.c_str() + name.size() + 1);
    if (flags & 0x10) h.insert(h.end(), comment.c_str(), comment.c_str() + comment.size() + 1);
    if (flags & 0x02) {
        // The header CRC is the low 16 bits of the CRC-32 of everything before it, so it has to be
        // added last. Flipping the lowest bit for a bad one changes its first stored byte.
        uint32_t c = static_cast<uint32_t>(crc32(0, h.data(), static_cast<uInt>(h.size())));
        if (!goodHcrc) c ^= 1;
        h.push_back(static_cast<uint8_t>(c));
        h.push_back(static_cast<uint8_t>(c >> 8));
    }
    return h;
}

TEST(GzipHeader, OptionalFieldsAreConsumedExactly) {
    struct Case {
        const char *name;
        Bytes header;
        int32_t expected; // 0: refused
        const char *message;
    };
    const std::string extra(300, 'x');
    // The expected size is a sum of the parts. The first row has 10 fixed bytes, 2 for XLEN, 300
    // of extra data, 9 and 10 for the two strings with their NULs, and 2 for the CRC: 333. In 0xE1
    // no bit is set that announces a field, so just the 10 fixed bytes are taken.
    const Case cases[] = {
        {"all fields", headerWith(0x1E, extra, "file.txt", "a comment"), 10 + 2 + 300 + 9 + 10 + 2, nullptr},
        {"reserved flag bits and FTEXT are ignored", headerWith(0xE1, "", "", ""), 10, nullptr},
        {"empty name and comment", headerWith(0x18, "", "", ""), 12, nullptr},
        {"header CRC that does not match", headerWith(0x0A, "", "n", "", false), 0, "header CRC"},
        {"short", Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0}, 0, "Failed to read 1st 10 bytes."},
        {"not gzip", Bytes{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0}, 0, "Invalid GZip ID"},
        {"method 0", Bytes{0x1F, 0x8B, 0, 0, 0, 0, 0, 0, 0, 3}, 0, "Invalid GZip compression method"},
        {"extra field cut short", Bytes{0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF, 'a'}, 0,
         "Failed to read extra field"},
        {"name without its end", Bytes{0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3, 'a', 'b'}, 0,
         "Failed to read original filename"},
        {"comment without its end", Bytes{0x1F, 0x8B, 8, 0x10, 0, 0, 0, 0, 0, 3, 'c'}, 0, "Failed to read comment"},
        {"XLEN cut short", Bytes{0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 3, 0x05}, 0, "Failed to read XLEN"},
        {"header CRC cut short", Bytes{0x1F, 0x8B, 8, 2, 0, 0, 0, 0, 0, 3, 0x05}, 0, "Failed to read CRC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = c.header;
        if (c.expected) input.insert(input.end(), {0x03, 0x00}); // what follows the header stays unread
        _svMemoryDataSource src;
        src.takeData(input.data(), static_cast<uint32_t>(input.size()));
        _svIoParams io(nullptr);
        _svLogger log;
        EXPECT_EQ(consumeGzipHeader(src, 0, io, log), c.expected);
        if (c.expected) {
            // The source must stand right behind the header, since the compressed data is read
            // from there. One byte too many or too few would spoil the inflating that follows.
            // After a refusal the position is not checked.
            EXPECT_EQ(src.getPosition(), static_cast<uint64_t>(c.expected));
        }
        if (c.message) {
            EXPECT_NE(codectest::logText(log).find(c.message), std::string::npos);
        }
    }
}

struct ToolFile {
    const char *tool;
    std::string command; // reads in.bin, writes the .gz to stdout
};

TEST(GzipRead, FilesMadeByGzipPigzAndPython) {
    if (!haveTools()) SKIP_OR_FAIL() << "gzip and python3 are needed";
    testsupport::TempDir dir;
    const Bytes data = compresstest::sampleData(400000, 22);
    compresstest::writeBytes(dir.file("in.bin"), data);
    // The third entry builds its member by hand to get a header CRC, with flags 0x0a for name and
    // CRC. It uses raw deflate (-15) and packs the CRC-32 and size behind it itself.
    std::vector<ToolFile> tools = {
        {"gzip -1", "gzip -1 -c in.bin"},
        {"gzip -9 with name", "gzip -9 -N -c in.bin"},
        {"python with name, mtime and FHCRC",
         "python3 -c \"import gzip,sys,zlib,struct\nd=open('in.bin','rb').read()\n"
         "h=b'\\x1f\\x8b\\x08\\x0a'+struct.pack('<I',1700000000)+b'\\x02\\x03in.bin\\x00'\n"
         "h+=struct.pack('<H',zlib.crc32(h)&0xffff)\nc=zlib.compressobj(9,8,-15)\n"
         "sys.stdout.buffer.write(h+c.compress(d)+c.flush()+struct.pack('<II',zlib.crc32(d),len(d)))\""},
        {"python gzip module",
         "python3 -c \"import gzip,sys; sys.stdout.buffer.write(gzip.compress(open('in.bin','rb').read(), 5))\""},
    };
    // pigz adds cases when it is installed, but unlike gzip and python3 its absence does not skip
    // the test.
    if (testsupport::haveProgram("pigz")) {
        tools.push_back({"pigz", "pigz -6 -c in.bin"});
        tools.push_back({"pigz -11 (zopfli)", "pigz -11 -c in.bin"});
    }
    for (const auto &t : tools) {
        SCOPED_TRACE(t.tool);
        int rc = 0;
        // The commands name in.bin without a path, so they have to run inside the temporary
        // directory.
        testsupport::runCommand("cd '" + dir.path() + "' && " + t.command + " > out.gz", &rc);
        ASSERT_EQ(rc, 0);
        const auto r = unGzip(compresstest::readBytes(dir.file("out.gz")));
        EXPECT_TRUE(r.ok) << r.log;
        EXPECT_TRUE(r.out == data);
    }
}

TEST(GzipRead, ConcatenatedMembersTrailingBytesAndDamage) {
    const Bytes a = compresstest::sampleData(50000, 31), b = compresstest::sampleData(70000, 32);
    DataBuffer da, db, ga, gb;
    LogNull log;
    // The two members use different levels and different data, so output repeated or taken from
    // the wrong member would not match.
    ASSERT_TRUE(gzipData(fill(da, a), 6, ga, log, nullptr));
    ASSERT_TRUE(gzipData(fill(db, b), 9, gb, log, nullptr));
    const Bytes memberA = toBytes(ga), memberB = toBytes(gb);
    Bytes both = memberA;
    both.insert(both.end(), memberB.begin(), memberB.end());
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());

    const auto two = unGzip(both);
    EXPECT_TRUE(two.ok) << two.log;
    EXPECT_TRUE(two.out == ab) << "every member is decompressed, as gzip -d does";

    Bytes padded = memberA;
    // Zeros after a member are neither a damaged second member nor part of the data: the call
    // succeeds and the output is a alone.
    padded.insert(padded.end(), 512, 0); // the zero padding of tape and block devices
    const auto pad = unGzip(padded);
    EXPECT_TRUE(pad.ok);
    EXPECT_TRUE(pad.out == a);

    struct Case {
        const char *name;
        Bytes input;
        const char *message;
    };
    // Returns a copy of the first member with the chosen bits of one byte flipped; memberA itself
    // stays intact for the next case.
    auto edited = [&](size_t pos, uint8_t x) {
        Bytes e = memberA;
        e[pos] ^= x;
        return e;
    };
    // The trailer is the last eight bytes: the CRC-32 from n - 8 and the size from n - 4, low byte
    // first. Flipping 0x80 at n - 1 therefore changes the size by 2^31 and leaves the CRC right,
    // so that each check is hit by itself.
    const size_t n = memberA.size();
    const Case bad[] = {
        {"trailer CRC", edited(n - 8, 1), "CRC-32 does not match"},
        {"trailer size", edited(n - 1, 0x80), "size does not match"},
        {"cut in the trailer", Bytes(memberA.begin(), memberA.end() - 3), "Failed to read the gzip trailer."},
        {"cut before the trailer", Bytes(memberA.begin(), memberA.end() - 8), "Failed to read the gzip trailer."},
        {"cut in the data", Bytes(memberA.begin(), memberA.begin() + n / 2), "Inflate from source failed."},
        {"second member cut", Bytes(both.begin(), both.end() - 100), "Inflate from source failed."},
        {"header only", Bytes(memberA.begin(), memberA.begin() + 10), "Inflate from source failed."},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        const auto r = unGzip(c.input);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    }
    // Single bit flips anywhere in the data: caught by the decoder or by the trailer.
    std::mt19937 rng(33);
    for (int i = 0; i < 200; ++i) {
        // The positions run from 10, right behind the header, to n - 10. The last data byte is at
        // n - 9 and the trailer starts at n - 8, so neither is touched.
        const size_t pos = 10 + rng() % (n - 19); // not the last data byte, whose padding bits are free
        const auto r = unGzip(edited(pos, static_cast<uint8_t>(1u << (rng() % 8))));
        EXPECT_FALSE(r.ok) << "flip at " << pos;
    }
}

std::string fileText(const std::string &path) {
    return testsupport::readFile(path);
}

// A limit set by a caller reading from the network stops a 1,000:1 bomb once the output passes
// it, whatever the members, and the partial output is released rather than left as the result.
TEST(GzipRead, OutputLimitStopsABombAndReleasesThePartialOutput) {
    const Bytes zeros(10u << 20, 0);
    const Bytes bomb = compresstest::zlibCompress(zeros, 9, 31);
    // Guards the test's own premise: 10 MiB of zeros must really shrink by more than a thousand
    // times, or the cases would not show what a bomb does.
    ASSERT_GT(zeros.size() / bomb.size(), 1000u);
    const Bytes half = compresstest::zlibCompress(Bytes(600000, 'x'), 9, 31);
    Bytes twoHalves = half;
    twoHalves.insert(twoHalves.end(), half.begin(), half.end());
    // The limit applies to the sum over the members and may be reached but not passed. Two halves
    // of 600,000 bytes fit 1,000,000 one by one, yet their 1,200,000 together do not. The inputs
    // are held by reference, which works because they are declared before the table and outlive
    // it.
    const struct {
        const char *name;
        const Bytes &gz;
        uint64_t limit;
        bool ok;
    } cases[] = {
        {"bomb over the limit", bomb, 1u << 20, false},
        {"bomb at the limit", bomb, zeros.size(), true},
        {"members sharing the limit", twoHalves, 1000000, false},
        {"members within the limit", twoHalves, 1200000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DataBuffer in, out;
        _svLogger log;
        EXPECT_EQ(unGzipData(fill(in, c.gz), out, log, nullptr, c.limit), c.ok);
        if (c.ok) continue;
        // Capacity, not size, is checked, because merely emptying the buffer would keep the large
        // block allocated.
        EXPECT_EQ(out.getCapacity(), 0u);
        EXPECT_NE(codectest::logText(log).find("decompressed data larger than allowed"), std::string::npos);
    }
}

TEST(GzipInPlace, KeepsThePrefixAndReplacesTheMember) {
    testsupport::TempDir dir;
    const Bytes data = compresstest::sampleData(120000, 41);
    DataBuffer in, gz;
    LogNull log;
    ASSERT_TRUE(gzipData(fill(in, data), 6, gz, log, nullptr));
    const std::string prefix = "HTTP-prefix-kept\n";
    Bytes file(prefix.begin(), prefix.end());
    const Bytes member = toBytes(gz);
    // The member starts at the length of the prefix, and that length is passed as the offset. What
    // lies before it is not gzip data and must come through unchanged.
    file.insert(file.end(), member.begin(), member.end());
    const std::string path = dir.file("download.bin");

    compresstest::writeBytes(path, file);
    _svLogger ok;
    // One byte short of the member's size is over the limit: the file stays as it was.
    _svLogger over;
    // Run before the successful call and on the same file: if the refused attempt had altered
    // anything, the second one would no longer find the member. A limit equal to the size is then
    // accepted.
    EXPECT_FALSE(inPlaceUnGzipFile(path.c_str(), static_cast<int64_t>(prefix.size()), data.size() - 1, over, nullptr));
    EXPECT_NE(codectest::logText(over).find("maxOutput"), std::string::npos) << codectest::logText(over);
    EXPECT_TRUE(fileText(path) == std::string(file.begin(), file.end()));
    ASSERT_TRUE(inPlaceUnGzipFile(path.c_str(), static_cast<int64_t>(prefix.size()), data.size(), ok, nullptr))
        << codectest::logText(ok);
    EXPECT_EQ(fileText(path), prefix + std::string(data.begin(), data.end()));
    // ls -A lists hidden names as well, so a leftover temporary file would be seen whatever it is
    // called.
    EXPECT_EQ(testsupport::runCommand("ls -A " + dir.path()), "download.bin\n") << "no temporary file is left";

    // A damaged member leaves the file as it was and no temporary file behind.
    Bytes damaged = file;
    // The byte is one of the last eight, behind the compressed data. The data therefore inflates
    // to its end first, and the failure comes only when the trailer is compared, after output has
    // already been produced.
    damaged[damaged.size() - 6] ^= 0x10; // in the trailer's size
    compresstest::writeBytes(path, damaged);
    _svLogger bad;
    EXPECT_FALSE(inPlaceUnGzipFile(path.c_str(), static_cast<int64_t>(prefix.size()), 0, bad, nullptr));
    EXPECT_NE(codectest::logText(bad).find("Failed to unGzip output file"), std::string::npos);
    EXPECT_TRUE(fileText(path) == std::string(damaged.begin(), damaged.end()));
    EXPECT_EQ(testsupport::runCommand("ls -A " + dir.path()), "download.bin\n");

    _svLogger missing;
    // A file that does not exist is reported as a failure.
    EXPECT_FALSE(inPlaceUnGzipFile(dir.file("absent.gz").c_str(), 0, 0, missing, nullptr));
}

// A body written into a replacement is undone in that same replacement: gzip data becomes what it
// inflates to, anything else stays as written, and over the limit the replacement is left
// uncommitted, the old file as it was.
TEST(GzipInPlace, UndoneInTheReplacementItWasWrittenInto) {
    testsupport::TempDir dir;
    const Bytes data = compresstest::sampleData(50000, 7);
    DataBuffer in, gz;
    LogNull quiet;
    ASSERT_TRUE(gzipData(fill(in, data), 6, gz, quiet, nullptr));
    const std::string path = dir.file("page.txt"), plain = "not gzip at all";
    struct Case {
        const char *name;
        std::string body;
        uint64_t limit;
        bool ok;
        std::string after;
    };
    const std::string packed(reinterpret_cast<const char *>(gz.getData()), gz.getSize()),
        inflated(data.begin(), data.end());
    // The limit equal to the data size passes and one byte less fails, as for the file above. Data
    // that is not gzip counts as success, so a caller can run this on a body without knowing
    // whether it was compressed.
    const Case cases[] = {
        {"gzip data", packed, data.size(), true, inflated},
        {"other data", plain, 0, true, plain},
        {"over the limit", packed, data.size() - 1, false, "old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The target is reset for each case, because a committed case leaves its own body there
        // and the last one has to find the old text.
        compresstest::writeBytes(path, Bytes{'o', 'l', 'd'});
        {
            // The replacement lives in an inner block so that it has ended before the file is
            // read. In the refused case it ends without a commit, and the old contents must still
            // be in place afterwards.
            FileReplacement file;
            _svLogger log;
            ASSERT_TRUE(file.begin(path.c_str(), ReplaceOptions(), &log));
            ASSERT_TRUE(file.write(c.body.data(), c.body.size(), &log));
            ASSERT_EQ(unGzipReplacement(file, c.limit, log, nullptr), c.ok) << codectest::logText(log);
            // Committing is left to the caller: unGzipReplacement changes what the replacement
            // holds, and the file at the path gets the new contents through commit.
            if (c.ok) {
                ASSERT_TRUE(file.commit(&log)) << codectest::logText(log);
            }
        }
        EXPECT_TRUE(fileText(path) == c.after);
    }
    // Checked once after the three cases, so it covers the uncommitted replacement along with the
    // committed ones.
    EXPECT_EQ(testsupport::runCommand("ls -A " + dir.path()), "page.txt\n") << "no temporary file is left";
}

} // namespace
