// CryptoAPI provider contexts: the owner of one context (CryptoSP) and its acquisition, the choice
// of the strongest content-encryption algorithm a provider offers, and the export of an RSA private
// key held by CryptoAPI as PKCS#1 DER (through the provider's PRIVATEKEYBLOB).
#pragma once

#include <cstdint>

#include "platform/wincrypt/wincrypt.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class DataBuffer;
class LogBase;

// One content-encryption algorithm of a provider, as its algorithm list gives it.
class CryptoAlg : public SarvikObject {
public:
    CryptoAlg(platform::ALG_ID algId, uint32_t bitLength) : m_algId(algId), m_bitLength(bitLength) {}
    platform::ALG_ID algId() const { return m_algId; }
    uint32_t bitLength() const { return m_bitLength; }
    const StringBuffer &name() const { return m_name; }
    StringBuffer &name() { return m_name; }
    // The algorithm's OID (cleared first). False for a class other than data or message encryption
    // (nothing written), and for a name without an OID (the RC2 OID is written).
    [[nodiscard]] bool toOid(StringBuffer &oid) const;

private:
    platform::ALG_ID m_algId;
    uint32_t m_bitLength;
    StringBuffer m_name;
};

// Owns one provider context, released when the object goes.
class CryptoSP : public NonRefCountedObj {
public:
    explicit CryptoSP(platform::HCRYPTPROV handle) : m_handle(handle) {}
    ~CryptoSP() override;
    CryptoSP(const CryptoSP &) = delete;
    CryptoSP &operator=(const CryptoSP &) = delete;
    platform::HCRYPTPROV handle() const { return m_handle; }
    // The strongest data- or message-encryption algorithm the provider lists; null when the list
    // cannot be read or memory runs out. The caller deletes the result.
    CryptoAlg *chooseEncryptionAlg(LogBase &log);

private:
    platform::HCRYPTPROV m_handle;
};

// A context of the provider for the key container, creating the container when the provider says
// it is missing. With verifyContext no container is passed. Null on failure.
CryptoSP *acquireCSP(const char *providerName, uint32_t providerType, const char *keyContainer, bool machineKeyset,
                     bool verifyContext, LogBase &log);

// Exports the key as a PRIVATEKEYBLOB and converts it to a PKCS#1 RSAPrivateKey. notExportable is
// set when the provider refuses the export, so the caller need not ask again.
bool cryptoKeyExport(platform::HCRYPTKEY key, DataBuffer &der, bool &notExportable, LogBase &log);

// A PRIVATEKEYBLOB (little-endian, "RSA2") as PKCS#1 RSAPrivateKey DER with minimal INTEGERs. Refuses
// another magic, a bit length of 0 or above 16384, and a blob shorter than its fields.
bool privateKeyBlobToDer(const uint8_t *blob, uint32_t n, DataBuffer &der, LogBase &log);

} // namespace sarvik
