// CNG over the run-time loaded bcrypt.dll and ncrypt.dll: SHA-1 and SHA-2 hashing (offered to the
// hash code as the platform's hash service, by whoever installs it), signing and decrypting with the
// CNG key of a certificate, the export policy and algorithm group of a key, and the export of a key
// as password-encrypted PKCS#8 (the encryption is CNG's own, PKCS#12 triple DES, so the blob can be
// opened by the PKCS#8 code).
#pragma once

#include <cstdint>

#include "platform/wincrypt/wincrypt.h"
#include "sdk/crypto/platformhash.h"

namespace sarvik {

class DataBuffer;
class ExtPtrArraySb;
class LogBase;
class MsCertSource;
class MsCertificate;
class StringBuffer;
class XString;

// The digest of the chunks, taken in order as one message, written to out (which holds the digest
// length). Only SHA-1 (1), SHA-256 (7), SHA-384 (2) and SHA-512 (3); false, silently, for others
// or without bcrypt.dll. The algorithm providers are kept in the log's CNG slots and closed with it.
bool msCngHashChunks(const uint8_t *const *data, const uint32_t *lengths, unsigned count, int hashId, uint8_t *out,
                     LogBase &log);
// The digest appended to out.
bool msCngHashBuffer(int hashId, const uint8_t *data, uint32_t length, DataBuffer &out, LogBase &log);
// The log's algorithm provider for the hash, opened on first use; null when there is none.
platform::BCRYPT_ALG_HANDLE cngAlgorithmHandle(int hashId, LogBase &log);

// CNG as the process's hash service: each digest with a log of its own.
class CngHashService : public PlatformHashService {
public:
    bool hashChunks(int hashId, const uint8_t *const *data, const uint32_t *lengths, unsigned count,
                    uint8_t *out) override;
};

// The key storage providers installed; true when there is one at least.
bool msCngListStorageProviders(ExtPtrArraySb &names, LogBase &log);
// Their names into the log (verbose for the call).
void logCngStorageProviders(LogBase &log);

// The padding of msCngDecryptWithMsCert.
enum CngDecryptPadding { kCngPadNone = 0, kCngPadPkcs1 = 1, kCngPadOaep = 2 };

// RSA decryption with the certificate's CNG key: PKCS#1 v1.5, OAEP with the hash and label given, or
// none (the private operation alone, k bytes).
bool msCngDecryptWithMsCert(MsCertificate *ms, const uint8_t *encrypted, uint32_t length, const uint8_t *label,
                            uint32_t labelLen, int hashId, int padding, DataBuffer &out, LogBase &log);

// Signs a hash with the key of a certificate held by Windows (RSA PSS or PKCS#1 v1.5, or ECDSA).
// Hash id 0 signs the bytes as they are. A card that resets gets one more attempt with a new key
// handle. A card that cannot do PSS is asked for PKCS#1 v1.5: pssUsed then says false, and the
// caller must label the signature so; nothing switches padding silently.
bool msCngSignWithCert(MsCertSource &cert, bool isRsa, bool pss, int hashId, int keyBits, const uint8_t *hash,
                       uint32_t hashLen, DataBuffer &sig, bool &pssUsed, LogBase &log);

// The key's "Algorithm Group" ("RSA", "ECDSA", ...), replacing out.
bool msCngGetKeyAlgorithmGroup(platform::NCRYPT_KEY_HANDLE key, StringBuffer &out, LogBase &log);
// The key's export policy bits; all false first.
bool msCngGetKeyExportPolicy(platform::NCRYPT_KEY_HANDLE key, bool &allowExport, bool &allowPlaintextExport,
                             bool &allowArchiving, bool &allowPlaintextArchiving, LogBase &log);

// Where cng_exportPrivateKey failed.
enum CngExportFailPoint { kCngOpenProvider = 1, kCngOpenKey = 2, kCngExportSize = 3, kCngExport = 4 };

// Exports the named key of the storage provider as a DER EncryptedPrivateKeyInfo under the
// password. notExportable is set when the key's policy forbids the export (or allows it only once,
// for archiving: that one export is not spent here). failPoint and secStatus tell the failed step
// and its status.
bool cng_exportPrivateKey(XString &keyName, XString &storageProvider, bool machineKeyset, bool silent,
                          XString &password, DataBuffer &blob, bool &notExportable, int &failPoint, int &secStatus,
                          LogBase &log);

} // namespace sarvik
