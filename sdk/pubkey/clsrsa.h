// ClsRsa: one RSA key and RSA signatures (RFC 8017: PKCS#1 v1.5 with DigestInfo, or PSS), made in
// software or with the private key of a certificate that lives on a smart card, a PKCS#11 token or in
// the Windows key stores. Signatures are big-endian unless LittleEndian is set.
#pragma once

#include <functional>

#include "sdk/codecs/encodedispatch.h"
#include "sdk/core/clsbase.h"
#include "sdk/pubkey/rsakey.h"

namespace sarvik {

class ClsPrivateKey;
class DataBuffer;
class XString;
class _svPublicKey;

// A certificate's private key held outside the process. The certificate code implements it over
// the key homes of the certificate (CertRsaKey); where no provider or token holds the key, each
// route answers "not available".
class RsaCertKey : public RefCountedObject {
public:
    // ---- smart-card minidriver session ----
    virtual bool hasMinidriverSession() = 0;
    virtual bool getSmartCardPin(XString &pin) = 0;
    // The hash name and padding name ("PSS" or "PKCS") the next authentication and signature use.
    virtual void setMinidriverAlgorithms(const char *hashName, const char *paddingName) = 0;
    // Presents the certificate's smart-card PIN unless the card holds a login it does not ask again for.
    virtual bool minidriverLogin(LogBase &log) = 0;
    virtual bool isExchangeKey() = 0;
    // keySpec "kex" or "sig".
    virtual bool minidriverSign(const char *keySpec, const DataBuffer &digest, DataBuffer &sig, LogBase &log) = 0;

    // ---- PKCS#11 session ----
    // A session and a private-key handle.
    virtual bool hasPkcs11Key() = 0;
    virtual bool pkcs11LoggedIn() = 0;
    virtual void pkcs11MarkLoggedOut() = 0;
    // A normal-user login.
    virtual bool pkcs11Login(XString &pin, LogBase &log) = 0;
    virtual bool pkcs11Sign(bool pss, int hashId, const DataBuffer &digest, DataBuffer &sig, LogBase &log) = 0;
    // The return value of the token's last call (0x101: the user is not logged in).
    virtual uint32_t pkcs11LastRv() = 0;

    // ---- CNG / CryptoAPI ----
    virtual bool getCertPublicKey(_svPublicKey &key, LogBase &log) = 0;
    virtual bool windowsSign(bool pss, int hashId, int keyBits, const DataBuffer &digest, DataBuffer &sig,
                             LogBase &log) = 0;
};

// A PKCS#11 signature with the login before it: a session not yet logged in logs in with the
// certificate's smart-card PIN, when one is set; a signature refused with CKR_USER_NOT_LOGGED_IN
// (0x101) is made once more after a fresh login, when a PIN is set. sign makes the signature;
// alreadyLoggedInLine is the caller's line for a session that is already logged in. Failure lines
// are the caller's.
[[nodiscard]] bool pkcs11SignWithLogin(RsaCertKey &key, const char *alreadyLoggedInLine,
                                       const std::function<bool()> &sign, LogBase &log);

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
    // Signatures with the certificate's key instead of the software key; null goes back to the
    // software key.
    void setCertKey(RsaCertKey *cert);

    bool signBytes(const char *hashName, const DataBuffer &data, DataBuffer &sig, LogBase &log);
    // With hashTheData false, data is the digest itself.
    bool rsa_sign(const char *hashName, bool hashTheData, const DataBuffer &data, DataBuffer &sig, LogBase &log);

private:
    bool signWithCert(const char *hashName, int hashId, const DataBuffer &digest, DataBuffer &sig, LogBase &log);
    bool signWithMinidriver(const char *hashName, const DataBuffer &digest, DataBuffer &sig, LogBase &log);
    bool signWithPkcs11(int hashId, const DataBuffer &digest, DataBuffer &sig, LogBase &log);

    bool m_usePss;
    bool m_littleEndian;
    rsa_key m_key;
    RsaCertKey *m_cert;  // one reference, or null
    int m_pssSaltLength; // -1: the signer's default
};

} // namespace sarvik
