// Helpers shared by the converter tests: one conversion with a chosen error handling, as bytes; a
// table lookup; and the published mappings the single-byte tables were generated from.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/testsupport.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/hashconvert.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

// The published mappings are read by the code-page generator, a Python program.
#define SKIP_WITHOUT_PYTHON()                                                                                          \
    do {                                                                                                               \
        if (!testsupport::haveProgram("python3"))                                                                      \
            SKIP_OR_FAIL() << "python3 is not installed: the published mappings and the oracle texts need it";         \
    } while (0)

namespace converttest {

using Bytes = std::vector<uint8_t>;

struct Result {
    Bytes out;
    bool ok = false;
    bool hadErrors = false;
};

struct Options {
    Options(int action = 0, std::string substitution = {}, int fallbackCodePage = 0)
        : errorAction(action), subst(std::move(substitution)), fallback(fallbackCodePage) {}
    int errorAction;
    std::string subst;
    int fallback;
    bool combineSurrogates = true;
};

inline Result convert(int from, int to, const Bytes &in, const Options &opt = {}) {
    sarvik::EncodingConvert conv;
    conv.setErrorAction(opt.errorAction);
    conv.setSubstitution(reinterpret_cast<const uint8_t *>(opt.subst.data()), static_cast<uint32_t>(opt.subst.size()));
    conv.setFallbackCodePage(opt.fallback);
    conv.setCombineSurrogates(opt.combineSurrogates);
    sarvik::DataBuffer out;
    sarvik::LogNull log;
    Result r;
    r.ok = conv.EncConvert(from, to, in.data(), static_cast<uint32_t>(in.size()), out, log);
    r.hadErrors = conv.hadErrors();
    r.out.assign(out.getData(), out.getData() + out.getSize());
    return r;
}

// What a table gives for a key: one byte, two bytes as first | second << 8, or -1 for none.
inline int tableLookup(const sarvik::HashConvert &t, uint16_t key) {
    uint8_t out[2] = {0xEE, 0xEE};
    const int n = t.lookup(key, out);
    return n == 0 ? -1 : n == 1 ? out[0] : out[0] | (out[1] << 8);
}

using ByteMap = std::map<int, uint16_t>; // byte -> UTF-16 unit

// The ISO 8859 pages whose tables put the euro sign at 0x80, where their sources have nothing.
inline const std::set<int> kEuroAt80 = {28592, 28593, 28594, 28595, 28596, 28598, 28599};

// What each single-byte page's published source says, read through the generator's source
// readers (once), and the pages whose source is missing on this machine, with the reason.
struct PublishedPages {
    std::map<int, ByteMap> pages;
    std::map<int, std::string> missing;
};
const PublishedPages &publishedPages();

} // namespace converttest
