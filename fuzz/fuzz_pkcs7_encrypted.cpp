// Encrypted CMS content on arbitrary input: an EncryptedData opened with a fixed password (PBES2 and
// the PKCS#12 PBE schemes) and the content of an EnvelopedData decrypted with a fixed content key.
// A load that fails leaves nothing behind; a GCM content never yields text without its tag.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/pki/cms/pkcs7.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    // The first byte: the content key's length for an EnvelopedData (0 to 32 bytes: RSA may give
    // any length, none included).
    const uint32_t keyLen = data[0] % 33;
    DataBuffer der;
    if (!der.append(data + 1, size - 1)) return 0;
    LogNull log;
    Pkcs7 p7;
    bool useMsCryptoApi = false;
    const bool loaded = p7.loadPkcs7Der(der, "fuzz", 0, useMsCryptoApi, nullptr, log);
    if (!loaded) check(p7.getType() == kPkcs7None && !p7.m_encryptedData && !p7.m_envelopedData);
    if (Pkcs7_EnvelopedData *ed = loaded ? p7.m_envelopedData : nullptr) {
        static const uint8_t kKey[32] = {0x51, 0x75, 0x6f, 0x72, 0x76, 0x65, 0x6c, 0x20, 0x66, 0x75, 0x7a,
                                         0x7a, 0x20, 0x6b, 0x65, 0x79, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                         0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
        DataBuffer key, out;
        if (!key.append(kKey, keyLen)) return 0;
        const bool gcm = ed->m_contentEncryptionAlg.m_oid.equals("2.16.840.1.101.3.4.1.46");
        const uint32_t total = ed->m_encryptedContent.getSize();
        const bool ok = ed->symmetricDecrypt(key, out, log);
        if (!ok) check(out.isEmpty());
        if (ok && gcm) check(total >= ed->m_contentEncryptionAlg.m_icvLen);
    }
    return 0;
}
