// Secrets kept in memory only in encrypted form (AES-256-CBC), under a 32-byte random key that the
// owner keeps in a separate DataBuffer; the key is made on the first store.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"

namespace sarvik {

class LogBase;
class XString;

class svSecureData : public SarvikObject {
public:
    svSecureData() = default;
    ~svSecureData() override;
    svSecureData(const svSecureData &) = delete;
    svSecureData &operator=(const svSecureData &) = delete;

    // Replaces the stored secret; null or empty bytes leave it empty. The key buffer receives 32
    // random bytes when it is empty.
    bool setSecret(DataBuffer &key, const void *bytes, uint32_t n, LogBase &log);
    bool setSecretDb(DataBuffer &key, DataBuffer &secret);
    // Replaces out (marked secure) with the secret.
    bool getSecret(DataBuffer &key, DataBuffer &out, LogBase &log);
    bool isEmpty() const { return m_encrypted.getSize() == 0; }
    void wipe();
    // What memory holds of the secret: its ciphertext.
    const DataBuffer &storedBytes() const { return m_encrypted; }

private:
    DataBuffer m_encrypted;
};

class svSecureString : public SarvikObject {
public:
    svSecureString() = default;
    svSecureString(const svSecureString &) = delete;
    svSecureString &operator=(const svSecureString &) = delete;

    // The UTF-8 text without its NUL; null counts as empty.
    bool setString(DataBuffer &key, const char *utf8, LogBase &log);
    // Replaces out, marked secure, with the text.
    bool getString(DataBuffer &key, XString &out, LogBase &log);
    bool isEmpty() const { return m_data.isEmpty(); }
    void wipe() { m_data.wipe(); }

private:
    svSecureData m_data;
};

} // namespace sarvik
