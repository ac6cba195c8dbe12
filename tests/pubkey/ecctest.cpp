#include "ecctest.h"

#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"

using namespace sarvik;

namespace ecctest {

const CurveInfo kCurves[13] = {
    {"secp256r1", "prime256v1", "SECP256R1", "sha256", kHashSha256},
    {"secp384r1", "secp384r1", "SECP384R1", "sha384", kHashSha384},
    {"secp521r1", "secp521r1", "SECP521R1", "sha512", kHashSha512},
    {"secp256k1", "secp256k1", "SECP256K1", "sha256", kHashSha256},
    {"secp192r1", "prime192v1", "SECP192R1", "sha256", kHashSha256},
    {"secp224r1", "secp224r1", "SECP224R1", "sha256", kHashSha256},
    {"brainpoolp256r1", "brainpoolP256r1", "BrainpoolP256R1", "sha256", kHashSha256},
    {"brainpoolp160r1", "brainpoolP160r1", nullptr, "sha256", kHashSha256},
    {"brainpoolp192r1", "brainpoolP192r1", nullptr, "sha256", kHashSha256},
    {"brainpoolp224r1", "brainpoolP224r1", nullptr, "sha256", kHashSha256},
    {"brainpoolp320r1", "brainpoolP320r1", nullptr, "sha384", kHashSha384},
    {"brainpoolp384r1", "brainpoolP384r1", "BrainpoolP384R1", "sha384", kHashSha384},
    {"brainpoolp512r1", "brainpoolP512r1", "BrainpoolP512R1", "sha512", kHashSha512},
};

std::string testName(const ::testing::TestParamInfo<CurveInfo> &info) {
    return info.param.name;
}

void mpFromHex(mp_int &v, const std::string &hex) {
    keytest::setMpHex(v, hex.size() % 2 ? "0" + hex : hex);
}

void privateKeyFromHex(const char *curve, const std::string &dHex, _svEccKey &key) {
    _svLogger log;
    key.clearKey();
    ASSERT_TRUE(key.curve.loadCurveByName(curve, log)) << curve;
    mpFromHex(key.k, dHex);
    key.keyType = 1;
    ASSERT_TRUE(key.genPubKey(log)) << keytest::logText(log);
}

void publicKeyFromHex(const char *curve, const std::string &xHex, const std::string &yHex, _svEccKey &key) {
    _svLogger log;
    key.clearKey();
    ASSERT_TRUE(key.curve.loadCurveByName(curve, log)) << curve;
    mp_int x, y;
    mpFromHex(x, xHex);
    mpFromHex(y, yHex);
    ASSERT_TRUE(key.point.setAffine(x, y));
}

std::string pointHex(const _svEccPoint &p) {
    return keytest::mpHex(p.x) + "," + keytest::mpHex(p.y);
}

bool havePythonModule(const char *module) {
    return testsupport::haveProgram("/usr/bin/python3") &&
           testsupport::runCommand(std::string("/usr/bin/python3 -c 'import ") + module + "' 2>/dev/null && echo ok") ==
               "ok\n";
}

} // namespace ecctest
