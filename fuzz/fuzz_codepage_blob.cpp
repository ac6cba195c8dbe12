// Code-page table blobs: arbitrary unpacked tables (full and delta) and packed blobs must load
// without reading or writing out of bounds, and the loaded tables must stay consistent.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sdk/codecs/codepagetables.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

using sarvik::HashConvert;

namespace {

std::string base64(const uint8_t *b, size_t n) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t v = b[i] << 16 | (i + 1 < n ? b[i + 1] << 8 : 0) | (i + 2 < n ? b[i + 2] : 0);
        for (size_t k = 0; k < 4; ++k)
            s += k <= n - i ? abc[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sarvik::DataBuffer unpacked;
    sarvik::unpackTableBlob(data, static_cast<uint32_t>(size), unpacked);
    sarvik::LogNull log;

    const std::string asTable = "x" + base64(data, size);
    const std::string asPacked = "c" + base64(data, size);
    for (bool fromUnicode : {true, false}) {
        std::unique_ptr<HashConvert> t(HashConvert::create(1));
        t->init(fromUnicode ? 269 : 283);
        for (const std::string *blob : {&asTable, &asPacked})
            sarvik::loadCodePageTable(blob->c_str(), *t, fromUnicode, log);
        sarvik::loadCodePageTable(asTable.c_str(), *t, true, log); // the same bytes again as a delta or table

        std::unique_ptr<HashConvert> inverse(HashConvert::create(2));
        inverse->init(101);
        t->invertInto(*inverse);
        uint8_t out[2];
        for (uint32_t key = 1; key <= 0xFFFF; key += 97)
            t->lookup(static_cast<uint16_t>(key), out);
        for (uint32_t i = 0; i < t->chainCount(); ++i)
            t->chainUsedSize(i);
    }
    return 0;
}
