/*
 * Turns keys and key files into bytes or hex that tests can compare. A test loads a key with
 * loadKeyFile, then hands it to ourBlob or privateDerHex, and can set the blob against the one
 * inside a public-key line. The append functions build a blob by hand, field by field.
 */
#include "sshkeytest.h"

#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/sshkeyblob.h"

#include <sstream>

using namespace sarvik;

namespace sshkeytest {

std::string vendoredDir(const std::string &name) {
    return std::string(SARVIK_SOURCE_DIR) + "/tests/vectors/" + name + "/";
}

Bytes pubLineBlob(const std::string &line) {
    std::istringstream in(line);
    std::string type, b64;
    in >> type >> b64;
    DataBuffer blob;
    EXPECT_TRUE(decodeBase64(b64.c_str(), static_cast<uint32_t>(b64.size()), blob));
    return keytest::bytesOf(blob);
}

Bytes ourBlob(const _svPublicKey &key) {
    DataBuffer blob;
    LogNull log;
    if (!keyToPublicKeyBlob(key, blob, log)) return {};
    return keytest::bytesOf(blob);
}

std::string privateDerHex(const _svPublicKey &key) {
    DataBuffer der;
    LogNull log;
    EXPECT_TRUE(key.toPrivKeyDer(false, der, log));
    return keytest::hexOf(der);
}

bool loadKeyFile(const std::string &path, const std::string &password, _svPublicKey &key, std::string &logOut) {
    XString text(testsupport::readFile(path).c_str());
    XString pw(password.c_str());
    _svLogger log;
    StringBuffer comment;
    // The route is picked by the marker in the file's content, not by its extension.
    const bool ok = text.containsUtf8("PuTTY-User-Key-File") ? key.fromPuttyPrivateKey(text, pw, comment, log)
                                                             : key.loadPem2(true, pw, text, log);
    logOut = keytest::logText(log);
    return ok;
}

void appendU32(Bytes &out, uint32_t v) {
    // Highest byte first: 0x00000107 is appended as 00 00 01 07. The shift must be signed, since
    // the loop ends when it reaches -8.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void appendSshString(Bytes &out, const Bytes &s) {
    appendU32(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

void appendSshString(Bytes &out, const std::string &s) {
    appendSshString(out, Bytes(s.begin(), s.end()));
}

} // namespace sshkeytest
