/*
 * Encrypts a secret under a key that the caller supplies and decrypts it on request into buffers
 * marked secure. The same key buffer goes to the storing and the reading calls: a store fills it
 * if it is empty, and the secret can be read back only with those same bytes. The text class turns
 * C strings into bytes and back and leaves the encryption to the binary class.
 */
#include "sdk/core/securedata.h"

#include <cstring>

#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/aeswrap.h"
#include "sdk/crypto/random/randomgen.h"

namespace sarvik {

namespace {

constexpr unsigned kKeyBytes = 32;
constexpr int kKeyBits = 256;

} // namespace

svSecureData::~svSecureData() {
    m_encrypted.secureClear();
}

void svSecureData::wipe() {
    m_encrypted.secureClear();
}

bool svSecureData::setSecret(DataBuffer &key, const void *bytes, uint32_t n, LogBase &log) {
    key.setSecure(true);
    if (key.getSize() == 0 && !genRandomBytesDb(kKeyBytes, key)) {
        log.logError("Failed to generate 32 random bytes.");
        return false;
    }
    // Clearing comes after the key step, so a failed key leaves the old secret in place, while a
    // failed encryption below does not.
    m_encrypted.secureClear();
    if (!bytes || n == 0) return true;
    return aesEncryptWithKey(kKeyBits, nullptr, key, bytes, n, m_encrypted, log);
}

bool svSecureData::setSecretDb(DataBuffer &key, DataBuffer &secret) {
    secret.setSecure(true);
    LogNull quiet;
    return setSecret(key, secret.getData(), secret.getSize(), quiet);
}

bool svSecureData::getSecret(DataBuffer &key, DataBuffer &out, LogBase &log) {
    key.setSecure(true);
    out.setSecure(true);
    out.clear();
    // Nothing stored reads as an empty secret, so this test precedes the key test: a key not yet
    // made is no error here.
    if (m_encrypted.getSize() == 0) return true;
    if (key.getSize() == 0) return false;
    return aesDecryptWithKey(kKeyBits, nullptr, key, m_encrypted.getData(), m_encrypted.getSize(), out, log);
}

bool svSecureString::setString(DataBuffer &key, const char *utf8, LogBase &log) {
    key.setSecure(true);
    const size_t n = utf8 ? std::strlen(utf8) : 0;
    if (n > 0xFFFFFFFFu) return false;
    return m_data.setSecret(key, utf8, static_cast<uint32_t>(n), log);
}

bool svSecureString::getString(DataBuffer &key, XString &out, LogBase &log) {
    out.setSecure(true);
    out.secureClear();
    key.setSecure(true);
    if (m_data.isEmpty()) return true;
    DataBuffer plain;
    plain.setSecure(true);
    const bool ok = m_data.getSecret(key, plain, log);
    return ok && (plain.isEmpty() || out.getUtf8SbForWrite().appendDataBuffer(plain));
}

} // namespace sarvik
