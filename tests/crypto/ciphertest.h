// Helpers of the cipher tests: every code path of the CPU, a log that records, and short ways to
// run the framework's one-shot and segment entry points.
#pragma once

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/cpufeatures.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ciphertest {

using Bytes = std::vector<uint8_t>;

// Runs a test body once per distinct set of CPU features the crypto code can use on this
// machine: everything, without AVX-512 and VAES, and the portable code.
template <class F> void forEachCodePath(F body) {
    std::set<uint32_t> seen;
    const uint32_t masks[] = {sarvik::CPU_ALL, sarvik::CPU_ALL & ~(sarvik::CPU_AVX512 | sarvik::CPU_VAES), 0};
    for (uint32_t mask : masks) {
        sarvik::ScopedCryptoFeatures features(mask);
        if (!seen.insert(sarvik::cpuFeatures()).second) continue;
        SCOPED_TRACE("cpu features 0x" + std::to_string(sarvik::cpuFeatures()));
        body();
    }
}

// A log that keeps its error lines and data lines.
class RecordingLog : public sarvik::LogBase {
public:
    bool logError(const char *text) override {
        errors.emplace_back(text);
        return true;
    }
    bool logData(const char *name, const char *value) override {
        data[name] = value;
        return true;
    }
    bool hasError(const std::string &text) const {
        for (const auto &e : errors)
            if (e == text) return true;
        return false;
    }
    std::string allErrors() const {
        std::string s;
        for (const auto &e : errors)
            s += "[" + e + "]";
        return s;
    }
    std::vector<std::string> errors;
    std::map<std::string, std::string> data;
};

inline Bytes toBytes(const sarvik::DataBuffer &db) {
    return Bytes(db.getData(), db.getData() + db.getSize());
}

inline void assign(sarvik::DataBuffer &db, const Bytes &b) {
    db.clear();
    EXPECT_TRUE(db.append(b.data(), b.size()));
}

inline std::unique_ptr<sarvik::_svCrypt> makeCipher(int id) {
    return std::unique_ptr<sarvik::_svCrypt>(sarvik::_svCrypt::createNewObject(id));
}

// Settings for a cipher, mode and key; the IV is stored as given (no normalisation to 16 bytes).
inline void setUp(sarvik::_svSymSettings &s, int cipherId, int mode, const Bytes &key, const Bytes &iv,
                  int padding = 0) {
    s.cipherMode = mode;
    s.paddingScheme = padding;
    assign(s.secretKey, key);
    s.setKeyLength(static_cast<int>(key.size() * 8), cipherId);
    assign(s.iv, iv);
    s.ivLength = static_cast<int>(iv.size());
}

struct Outcome {
    bool ok = false;
    Bytes out;
    std::string tag; // hex of authTag afterwards
};

// One-shot encryptAll / decryptAll with the given settings; the input must come back unchanged.
Outcome oneShot(bool encrypt, sarvik::_svCrypt &c, sarvik::_svSymSettings &s, const Bytes &in);

// The same through the segment API: loadIv, initCrypt, the AEAD setup for modes 6 and 7, the
// data in pieces of the given sizes (the rest in one last piece), the AEAD finish.
Outcome segments(bool encrypt, sarvik::_svCrypt &c, sarvik::_svSymSettings &s, const Bytes &in,
                 const std::vector<size_t> &pieces);

std::string hex(const Bytes &b);

} // namespace ciphertest
