// ClsRsa: one RSA key and RSA signatures (RFC 8017: PKCS#1 v1.5 with DigestInfo, or PSS), made in
// software or with the private key of a certificate wherever it lives (a smart card, a PKCS#11 token,
// the Windows key stores). Signatures are big-endian unless LittleEndian is set.
#pragma once

#include "sdk/codecs/encodedispatch.h"
#include "sdk/core/clsbase.h"
#include "sdk/pubkey/privatekeyops.h"

namespace sarvik {

class ClsPrivateKey;
class DataBuffer;
class XString;

class ClsRsa : public _clsEncode, public ClsBase {
public:
    static ClsRsa *createNewObject();
    ClsRsa();
    ~ClsRsa() override;

    // Takes the RSA key of a private-key object (through its XML form).
    bool ImportPrivateKeyObj(ClsPrivateKey &key);
    // Key text of any form the key container reads; false, keeping the key, unless it is RSA.
    bool importPrivateKey(XString &text, LogBase &log);
    void put_LittleEndian(bool on);
    void put_UsePss(bool on);
    void put_PssSaltLength(int length);
    // The lines of a certificate's key that signs for this object: its homes tried in turn, the
    // smart card, the token and the key store, until one signs (certPrivateKeyOps).
    static KeyRouteLines certKeyLines();
    // Signatures with a certificate's key (taken with certKeyLines) instead of the software key; null
    // goes back to the software key.
    void setCertKey(PrivateKeyOps *key);

    bool signBytes(const char *hashName, const DataBuffer &data, DataBuffer &sig, LogBase &log);
    // With hashTheData false, data is the digest itself.
    bool rsa_sign(const char *hashName, bool hashTheData, const DataBuffer &data, DataBuffer &sig, LogBase &log);

private:
    bool m_usePss;
    bool m_littleEndian;
    RcRef<PrivateKeyOps> m_key;  // the software key, or null
    RcRef<PrivateKeyOps> m_cert; // the certificate's key, or null
    int m_pssSaltLength;         // -1: the signer's default
};

} // namespace sarvik
