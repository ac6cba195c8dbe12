// Helpers of the cipher tests: every code path of the CPU, a log that records, and short ways to
// run the framework's one-shot and segment entry points.
#pragma once

#include "common/recordinglog.h"
#include "common/streamtest.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/crypt.h"
#include "vectorfiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ciphertest {

using Bytes = std::vector<uint8_t>;

// Runs a test body once per distinct set of CPU features the crypto code can use on this
// machine: everything, without AVX-512 and VAES, and the portable code.
// The feature masks of those code paths, for tests that take the path as a parameter so that
// CTest runs the paths side by side; codePathName gives each a test-name suffix.
std::vector<uint32_t> codePathMasks();
std::string codePathName(uint32_t mask);

template <class F> void forEachCodePath(F body) {
    for (uint32_t mask : codePathMasks()) {
        sarvik::ScopedCryptoFeatures features(mask);
        SCOPED_TRACE("cpu features 0x" + std::to_string(sarvik::cpuFeatures()));
        body();
    }
}

using testsupport::RecordingLog;

using streamtest::toBytes;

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

// Both directions of a known answer, through the one-shot entry points and through segments split
// as pieces says (segments only where the mode takes the length), adding and removing no padding.
// keyBits is stored as the key length as it stands; extra adjusts the settings before each run.
void checkKnownAnswer(int cipherId, int mode, int keyBits, const Bytes &key, const Bytes &iv, const Bytes &plain,
                      const Bytes &cipher, const std::vector<size_t> &pieces = {},
                      const std::function<void(sarvik::_svSymSettings &)> &extra = {});

using cryptotest::kCavpDir;

// The files of a folder under kCavpDir whose names start with a prefix and end with a suffix,
// sorted; fails the test when there is none.
std::vector<std::string> cavpFiles(const std::string &dir, const std::string &prefix, const std::string &suffix);

// One cipher as `openssl enc` names it and as the framework runs it.
struct OpensslCipher {
    const char *name; // "des-ede3-cbc", "bf-ofb", "rc4" ...
    int cipherId, mode;
    size_t keyBytes;
    int keyBits;
    size_t ivBytes; // 0: no IV
    std::function<void(sarvik::_svSymSettings &)> extra;
};

// Random keys, IVs, lengths and split points (seeded): our encryption, in segments, equals
// `openssl enc -nopad`'s, and we decrypt openssl's ciphertext back to the plaintext. Skips
// without openssl.
void differentialAgainstOpenssl(const OpensslCipher &c, int rounds, uint32_t seed);

} // namespace ciphertest
