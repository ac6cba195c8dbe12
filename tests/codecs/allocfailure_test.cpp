// Every allocation of the compressors and converters failing in turn: each run reports the failure
// or gives the undisturbed result, and leaks nothing.
#include <gtest/gtest.h>

#include <string>

#include "common/allocfailure.h"
#include "convertsupport.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/gzip.h"
#include "sdk/codecs/zlibstream.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

using namespace sarvik;
using testsupport::expectCleanAllocationFailures;

namespace {

std::string text(const DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

// Compressible, yet long enough for several output chunks.
std::string sample() {
    std::string s;
    for (int i = 0; i < 400; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + " of the ticket batch\n";
    return s;
}

TEST(AllocationFailures, GzipRoundTrip) {
    const std::string in = sample();
    const int runs = expectCleanAllocationFailures([&](std::string &out) {
        DataBuffer plain, packed, back;
        LogNull log;
        if (!plain.append(in.data(), in.size()) || !gzipData(plain, 6, packed, log, nullptr) ||
            !unGzipData(packed, back, log, nullptr))
            return false;
        out = text(packed) + "|" + text(back);
        return true;
    });
    EXPECT_GT(runs, 3);
}

TEST(AllocationFailures, ZlibStreamsBothWays) {
    const std::string in = sample();
    const int runs = expectCleanAllocationFailures([&](std::string &out) {
        DataBuffer plain, packed, back;
        LogNull log;
        SarvikDeflate z;
        if (!plain.append(in.data(), in.size()) || !z.beginCompress(packed, log) ||
            !z.compressMore(plain, false, packed, log, nullptr) || !z.beginDecompress(true, packed, back, log, nullptr))
            return false;
        out = text(packed) + "|" + text(back);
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
            std::string in; // long enough for the output to grow several times
            for (int i = 0; i < 300; ++i)
                in += c.in;
            const converttest::Result r = converttest::convert(c.from, c.to, converttest::bytes(in), {c.action, "?"});
            out.assign(r.out.begin(), r.out.end());
            return r.ok;
        });
    }
}

} // namespace
