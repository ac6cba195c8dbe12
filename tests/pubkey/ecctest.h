// Helpers shared by the elliptic-curve tests: the thirteen curves with their names in openssl and
// python3-cryptography, keys from hex, and the hash each curve is usually signed with.
#pragma once

#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pubkey/ecckey.h"

#include <string>

namespace ecctest {

struct CurveInfo {
    const char *name;    // our canonical name
    const char *openssl; // openssl's name
    const char *python;  // python3-cryptography's class, or null when it has none
    const char *dgst;    // the digest openssl signs with on this curve
    int hashId;
};

extern const CurveInfo kCurves[13];

// A name usable in a test's name.
std::string testName(const ::testing::TestParamInfo<CurveInfo> &info);

// Hex of any length (an odd count gets a leading zero) into a big integer.
void mpFromHex(sarvik::mp_int &v, const std::string &hex);

// A private key of the curve from a hex scalar (Q computed), or a public key from hex x and y.
void privateKeyFromHex(const char *curve, const std::string &dHex, sarvik::_svEccKey &key);
void publicKeyFromHex(const char *curve, const std::string &xHex, const std::string &yHex, sarvik::_svEccKey &key);

// The point's coordinates as lower-case hex without leading zeros.
std::string pointHex(const sarvik::_svEccPoint &p);

bool havePythonModule(const char *module);

// A JSON document loaded from text, released at the end of the scope.
struct Json {
    sarvik::ClsJsonObject *obj = sarvik::ClsJsonObject::createNewObject();
    explicit Json(const std::string &text) {
        sarvik::LogNull log;
        EXPECT_TRUE(obj && obj->loadJson(text.data(), static_cast<uint32_t>(text.size()), log)) << text;
    }
    ~Json() {
        if (obj) obj->decRefCount();
    }
};

} // namespace ecctest
