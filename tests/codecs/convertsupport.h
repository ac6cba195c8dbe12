// Helpers shared by the converter tests: one conversion with a chosen error handling, as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdk/codecs/encconvert.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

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

inline Bytes bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

} // namespace converttest
