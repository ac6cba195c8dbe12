// Every allocation of the compressors and converters failing in turn: each run reports the failure
// or gives the undisturbed result, and leaks nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/allocfailure.h"
#include "common/codectest.h"
#include "convertsupport.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/gsm7.h"
#include "sdk/codecs/gzip.h"
#include "sdk/codecs/unicode.h"
#include "sdk/codecs/utf7.h"
#include "sdk/codecs/uu.h"
#include "sdk/codecs/zlibstream.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

using namespace sarvik;
using testsupport::expectCleanAllocationFailures;

namespace {

// Compressible, yet long enough for several output chunks.
std::string sample() {
    std::string s;
    // The stride 7919 shares no factor with 1000, so the 400 numbers all differ (0, 919, 838 and
    // so on) while the words around them repeat.
    for (int i = 0; i < 400; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + " of the ticket batch\n";
    return s;
}

TEST(AllocationFailures, GzipRoundTrip) {
    const std::string in = sample();
    // The body is run again and again, so it builds its buffers afresh inside and only reads the
    // captured input. What it writes to out is what the runs are compared by.
    const int runs = expectCleanAllocationFailures([&](std::string &out) {
        DataBuffer plain, packed, back;
        LogNull log;
        // The steps are joined with ||, so the first one that fails ends the run with false and no
        // later step reads a half-filled buffer.
        if (!plain.append(in.data(), in.size()) || !gzipData(plain, 6, packed, log, nullptr) ||
            !unGzipData(packed, back, log, nullptr))
            return false;
        // Both the packed and the restored bytes go into the result, so a change in the compressed
        // form shows even if it still unpacks to the right text.
        out = codectest::bytesOf(packed) + "|" + codectest::bytesOf(back);
        return true;
    });
    // More than three runs are required, so a loop that gave up after the first few could not pass
    // unnoticed.
    EXPECT_GT(runs, 3);
}

TEST(AllocationFailures, ZlibStreamsBothWays) {
    const std::string in = sample();
    const int runs = expectCleanAllocationFailures([&](std::string &out) {
        DataBuffer plain, packed, back;
        LogNull log;
        SarvikDeflate z;
        // One object does both directions, packing plain first and then unpacking into back, so
        // whatever state compression leaves behind is present when decompression begins.
        if (!plain.append(in.data(), in.size()) || !z.beginCompress(packed, log) ||
            !z.compressMore(plain, false, packed, log, nullptr) || !z.beginDecompress(true, packed, back, log, nullptr))
            return false;
        out = codectest::bytesOf(packed) + "|" + codectest::bytesOf(back);
        return true;
    });
    EXPECT_GT(runs, 3);
}

// Table, pivot and error-action paths: bad input written as hex or substituted, passed through
// the pivot's markers, and invalid UTF-8 (conversions that succeed undisturbed).
TEST(AllocationFailures, Converters) {
    struct Case {
        int from, to, action;
        std::string in;
    };
    const Case cases[] = {
        {kCodePageUtf8, 1252, EncodingConvert::kDrop, "Caf\xC3\xA9 \xE2\x82\xAC 10, \xC5\x93uvre"},
        {1252, kCodePageUtf8, EncodingConvert::kDrop, "Caf\xE9 \x80 10, \x9Cuvre"},
        {932, kCodePageUtf8, EncodingConvert::kHexEscape, "\x93\xfa\x96\x7b\x8c\xea \x85\x40 abc \xA0"},
        {kCodePageUtf8, kCodePageUtf16LE, EncodingConvert::kSubstitute, "ok \xC3( \xF0\x9F\x8E\xAB \xE2\x82 end"},
        {1252, 932, EncodingConvert::kPassThrough, "tickets \x81 and \x8D here"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        expectCleanAllocationFailures([&](std::string &out) {
            // In the 1252 to UTF-8 row, for example, 16 bytes become 20, so 300 copies turn 4800
            // bytes into 6000.
            std::string in; // long enough for the output to grow several times
            for (int i = 0; i < 300; ++i)
                in += c.in;
            const converttest::Result r = converttest::convert(c.from, c.to, testsupport::bytesOf(in), {c.action, "?"});
            out.assign(r.out.begin(), r.out.end());
            return r.ok;
        });
    }
}

// Decoders that write through a buffered writer must not report success once a write was lost:
// with every allocation failing in turn, each row gives false or its undisturbed output.
TEST(AllocationFailures, NoSuccessAfterLostOutput) {
    // The GSM text leaves out the emoji, which the GSM 7-bit alphabet cannot hold, but keeps the
    // euro sign and the braces, which take an escape and a second septet there.
    std::string utf8, gsmText;
    for (int i = 0; i < 200; ++i) {
        utf8 += "Caf\xC3\xA9 \xE2\x82\xAC 10, \xF0\x9F\x8E\xAB ticket ";
        gsmText += "Caf\xC3\xA9 \xE2\x82\xAC 10 {ticket} ";
    }
    // The pointer refers to the string's own storage, so the strings below must outlive the rows,
    // which read them again on each run.
    auto bytesOf = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); };
    auto size = [](const std::string &s) { return static_cast<uint32_t>(s.size()); };
    auto convert = [&](int from, int to, const std::string &in, DataBuffer &out) {
        EncodingConvert conv;
        LogNull log;
        return conv.EncConvert(from, to, bytesOf(in), size(in), out, log);
    };
    DataBuffer scratch;
    // The encoded inputs are made here, outside the failing runs, and with ASSERT, because a row
    // fed from a broken input would prove nothing.
    ASSERT_TRUE(convert(kCodePageUtf8, kCodePageUtf32LE, utf8, scratch));
    const std::string utf32 = codectest::bytesOf(scratch);
    // Clearing between the conversions keeps the bytes of one encoding out of the next input.
    scratch.clear();
    ASSERT_TRUE(convert(kCodePageUtf8, kCodePageUtf16LE, utf8, scratch));
    const std::string utf16 = codectest::bytesOf(scratch);
    scratch.clear();
    ASSERT_TRUE(utf16ToUtf7(bytesOf(utf16), size(utf16), scratch));
    const std::string utf7 = codectest::bytesOf(scratch);
    scratch.clear();
    ASSERT_TRUE(utf8ToGsm7(bytesOf(gsmText), size(gsmText), scratch));
    const std::string gsm = codectest::bytesOf(scratch);
    scratch.clear();
    // scratch now holds the plain UTF-8 text as the source for uuencoding; the text made from it
    // serves both Uu rows.
    ASSERT_TRUE(scratch.append(utf8.data(), utf8.size()));
    StringBuffer uuText;
    Uu encoder;
    ASSERT_TRUE(encoder.encode(scratch, "644", "t.txt", uuText));

    // Each row binds one entry point to its prepared input. utf32LeToUtf8 is given a count of
    // 4-byte units, hence the division by 4, where the other direct calls get a byte count. The
    // last five rows reach the same encodings through EncConvert.
    const struct {
        const char *name;
        std::function<bool(DataBuffer &)> run;
    } rows[] = {
        {"utf8ToUtf32", [&](DataBuffer &o) { return utf8ToUtf32(false, bytesOf(utf8), size(utf8), o); }},
        {"utf32LeToUtf8", [&](DataBuffer &o) { return utf32LeToUtf8(bytesOf(utf32), size(utf32) / 4, o); }},
        {"utf7ToUtf16", [&](DataBuffer &o) { return utf7ToUtf16(bytesOf(utf7), size(utf7), o); }},
        {"utf16ToUtf7", [&](DataBuffer &o) { return utf16ToUtf7(bytesOf(utf16), size(utf16), o); }},
        {"gsm7ToUtf8",
         [&](DataBuffer &o) {
             LogNull log;
             return gsm7ToUtf8(bytesOf(gsm), size(gsm), o, log);
         }},
        {"utf8ToGsm7", [&](DataBuffer &o) { return utf8ToGsm7(bytesOf(gsmText), size(gsmText), o); }},
        {"Uu::decodeFile",
         [&](DataBuffer &o) {
             Uu uu;
             StringBuffer mode, name;
             LogNull log;
             return uu.decodeFile(uuText.getString(), o, mode, name, log);
         }},
        {"Uu::decodeLines",
         [&](DataBuffer &o) {
             Uu uu;
             LogNull log;
             return uu.decodeLines(uuText.getString(), true, o, log);
         }},
        {"utf-8 to utf-32", [&](DataBuffer &o) { return convert(kCodePageUtf8, kCodePageUtf32LE, utf8, o); }},
        {"utf-32 to utf-8", [&](DataBuffer &o) { return convert(kCodePageUtf32LE, kCodePageUtf8, utf32, o); }},
        {"utf-7 to utf-8", [&](DataBuffer &o) { return convert(kCodePageUtf7, kCodePageUtf8, utf7, o); }},
        {"gsm to utf-8", [&](DataBuffer &o) { return convert(kCodePageGsm7, kCodePageUtf8, gsm, o); }},
        {"utf-8 to gsm", [&](DataBuffer &o) { return convert(kCodePageUtf8, kCodePageGsm7, gsmText, o); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        expectCleanAllocationFailures([&](std::string &out) {
            DataBuffer o;
            const bool ok = row.run(o);
            // The bytes are copied whatever ok says, so a row that reports success after losing a
            // write hands over text that differs from the undisturbed run.
            out = codectest::bytesOf(o);
            return ok;
        });
    }
}

} // namespace
