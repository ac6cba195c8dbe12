/*
 * Writes PEM blocks and supplies the cipher parameters, key bytes and name form that PEM text with
 * encryption headers or bag attributes needs. The functions share no state. For an encrypted key,
 * pemCipherFromName gives the key bits and IV length, and setOpenSshPassword derives 32 bytes,
 * enough for the largest key in its table (256 bits).
 */
#include "sdk/pubkey/pemarmour.h"

#include "sdk/codecs/contentcoding.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/md5.h"

namespace sarvik {

bool writePemArmour(const char *label, const DataBuffer &der, StringBuffer &out, LogBase &log) {
    const uint32_t start = out.getSize();
    ContentCoding coding;
    coding.setLineLength(64);
    bool ok = (out.isEmpty() || out.endsWith("\r\n") || out.append("\r\n")) &&
              out.append3("-----BEGIN ", label, "-----\r\n") &&
              coding.encodeBase64Lines(der.getData(), der.getSize(), out);
    // Each pass removes one surplus CR LF, so the END line follows the last Base64 line directly.
    // One line end stays, because the test needs two in a row.
    while (ok && out.endsWith("\r\n\r\n"))
        out.shorten(2);
    ok = ok && (out.endsWith("\r\n") || out.append("\r\n")) && out.append3("-----END ", label, "-----\r\n");
    if (ok) return true;
    out.truncateToLength(start); // no half block for a caller to store
    log.logError("Out of memory writing the PEM block.");
    return false;
}

bool setOpenSshPassword(const DataBuffer &password, DataBuffer &keyOut, const DataBuffer &iv, LogBase &log) {
    LogContextExitor ctx(log, "setOpenSshPassword");
    keyOut.secureClear();
    keyOut.setSecure(true);
    if (iv.getSize() < 8) {
        log.logError("No IV found in DEK-Info header.");
        return false;
    }
    // These bytes do not count towards keyOut's size until addToSize below, so an earlier return
    // leaves keyOut empty.
    uint8_t *key = keyOut.getAppendPtr(32);
    if (!key) return false;
    _svMd5 md5;
    md5.initialize();
    md5.update(password.getData(), password.getSize());
    md5.update(iv.getData(), 8);
    md5.final(key);
    // The second digest chains on the first, read in place from key. A 192-bit key takes all 16
    // bytes of the first digest and 8 of this one.
    md5.initialize();
    md5.update(key, 16);
    md5.update(password.getData(), password.getSize());
    md5.update(iv.getData(), 8);
    md5.final(key + 16);
    keyOut.addToSize(32);
    return true;
}

bool pemCipherFromName(XString &name, int &cipherId, int &keyBits, unsigned &ivBytes) {
    StringBuffer n;
    if (!n.append(name.getUtf8())) return false;
    n.trimWhitespace();
    n.toLowerCase();
    n.removeCharOccurrences('-');
    n.removeCharOccurrences('_');
    if (n.endsWith("cbc")) n.shorten(3);
    static const struct {
        const char *name;
        int cipherId, keyBits;
        unsigned ivBytes;
    } kNames[] = {
        {"aes128", CRYPT_AES, 128, 16}, {"aes192", CRYPT_AES, 192, 16}, {"aes256", CRYPT_AES, 256, 16},
        {"", CRYPT_DES, 192, 8},        {"3des", CRYPT_DES, 192, 8},    {"des3", CRYPT_DES, 192, 8},
        {"desede3", CRYPT_DES, 192, 8}, {"desede", CRYPT_DES, 192, 8},  {"tripledes", CRYPT_DES, 192, 8},
    };
    // The name is normalised by now: "DES-EDE3-CBC" has become "desede3". The outputs are written
    // only on a match.
    for (const auto &row : kNames) {
        if (!n.equals(row.name)) continue;
        cipherId = row.cipherId;
        keyBits = row.keyBits;
        ivBytes = row.ivBytes;
        return true;
    }
    return false;
}

void dnToSlashForm(XString &dn) {
    static const char *const kNames[] = {"CN", "SN", "SERIALNUMBER", "C", "L", "ST", "S", "STREET", "O", "OU", "T",
                                         "G",  "E",  "UID",          "DC"};
    // Each pattern runs from the comma to the equals sign, so ", C=" cannot match inside ", CN=".
    // "CN=a, O=b, C=US" becomes "CN=a/O=b/C=US", while a second ", OU=" stays as it is.
    for (const char *name : kNames) {
        StringBuffer find, replacement;
        if (!find.append3(", ", name, "=") || !replacement.append3("/", name, "=")) return;
        dn.replaceFirstUtf8(find.getString(), replacement.getString(), false);
    }
}

} // namespace sarvik
