// Pkcs11Session: one session on a PKCS#11 token (smart card, USB key, software token) through the
// vendor's module, loaded at run time from the path the application sets. It opens the session on
// the token found by label or by slot, logs in with a PIN (plain, or several PINs by role in a JSON
// text), lists the token's certificates with their private keys, signs with C_SignInit/C_Sign and
// closes the session. The public object (ClsPkcs11) makes certificates of what it lists; a
// certificate whose key lives on the token holds a reference to the session with the key's handle,
// type and largest signature, and closing the session unlinks them.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/pkcs11/cryptoki.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace platform {
class Pkcs11Module;
}

namespace sarvik {

class DataBuffer;
class LogBase;

class Pkcs11Session : public ClsBase {
public:
    // Key types of a token key: the public-key type codes.
    static constexpr int kKeyRsa = 1;
    static constexpr int kKeyDsa = 2;
    static constexpr int kKeyEcc = 3;

    ~Pkcs11Session() override;
    Pkcs11Session(const Pkcs11Session &) = delete;
    Pkcs11Session &operator=(const Pkcs11Session &) = delete;

    // ---- the module ----
    void put_SharedLibPath(const XString &path);
    void get_SharedLibPath(XString &out);

    // ---- opening (each replaces a session already open) ----
    // The session on the token whose label (trimmed) is given; the token texts are read too.
    [[nodiscard]] bool openSessionByLabel(const char *tokenLabel, bool readWrite, LogBase &log);
    [[nodiscard]] bool openSessionBySlot(platform::CK_SLOT_ID slot, bool readWrite, LogBase &log);

    // ---- token texts (trimmed; empty before a session is opened) ----
    const StringBuffer &cardManufacturer() const { return m_manufacturer; }
    const StringBuffer &cardLibDesc() const { return m_libDesc; }
    const StringBuffer &tokenLabel() const { return m_tokenLabel; }
    // Tokens whose PSS signatures are refused or wrong: CMS signing falls back to PKCS#1 v1.5.
    bool cardLacksPss() const;

    // ---- login ----
    // userType: 0 security officer, 1 user, 2 context-specific (negative counts as 1). The PIN is the
    // PIN itself, or a JSON object of PINs by role ("user", "admin" or "so", any other name for the
    // login after C_SignInit).
    [[nodiscard]] bool pkcs11Login(int userType, const char *pin, bool ignoreLoggedIn, LogBase &log);
    bool userLoggedIn() const { return m_userLoggedIn; }
    // After CKR_USER_NOT_LOGGED_IN the next login is a real one.
    void markUserLoggedOut() { m_userLoggedIn = false; }
    // The CK_RV of the last C_ call.
    platform::CK_RV lastRv() const { return m_lastRv; }

    // ---- signing ----
    // keyType 1 RSA (PKCS#1 v1.5, or PSS with the salt as long as the PSS hash), 2 DSA, 3 ECDSA (the
    // token's raw r || s). digestInfo wraps the data (a digest under hashId) in a DigestInfo first.
    [[nodiscard]] bool pkcs11_sign(platform::CK_OBJECT_HANDLE keyHandle, int keyType, uint32_t maxSigLen, bool pss,
                                   int pssHashId, bool digestInfo, int hashId, const DataBuffer &data, DataBuffer &sig,
                                   LogBase &log);

    // ---- closing ----
    bool closePkcs11Session(LogBase &log);
    // The public form: under the object's lock, logged in the object's own log.
    bool CloseSession();
    bool hasSession() const { return m_session != 0; }

    // The standard name of a return value ("CKR_PIN_INCORRECT"), or null for one outside the standard.
    static const char *returnValueName(platform::CK_RV rv);

    // The private key a token certificate is paired with: the key of the same CKA_ID.
    struct TokenKey {
        platform::CK_OBJECT_HANDLE handle;
        int keyType;
    };

protected:
    Pkcs11Session();

    // Gives take the DER of each X.509 certificate of the token, with its key (null without one);
    // private keys are seen only after the user's login. False (why in the log) without a session,
    // when a listing fails, or when take returns false.
    [[nodiscard]] bool listCertificates(const std::function<bool(const DataBuffer &der, const TokenKey *key)> &take,
                                        LogBase &log);
    // Unlinks the certificates made of the token's, before the session closes.
    virtual void unlinkCertificates(LogBase &log) = 0;

private:
    bool loadModule(LogBase &log);
    void releaseModule();
    bool logFunctionNotFound(const char *functionName, LogBase &log);
    // Remembers rv as the last value and, when it is not CKR_OK, logs its name.
    void noteRv(platform::CK_RV rv, LogBase &log);
    void logReturnValueName(platform::CK_RV rv, LogBase &log);
    bool openSession(const char *tokenLabel, platform::CK_SLOT_ID slot, bool readWrite, LogBase &log);
    bool readTokenTexts(platform::CK_SLOT_ID slot, LogBase &log);
    bool loginOnce(platform::CK_USER_TYPE type, const StringBuffer &pin, LogBase &log);
    bool loginJson(int userType, const char *pin, LogBase &log);
    bool loginPlain(int userType, const char *pin, LogBase &log);
    void setRoleLoggedIn(int userType, const StringBuffer *pin);
    bool contextSpecificAuth(LogBase &log);

    XString m_sharedLibPath;
    platform::Pkcs11Module *m_module;
    XString m_loadedPath;
    platform::CK_SESSION_HANDLE m_session;
    StringBuffer m_manufacturer;
    StringBuffer m_libDesc;
    StringBuffer m_tokenLabel;
    bool m_userLoggedIn;
    bool m_soLoggedIn;
    // PINs last used per role; secure buffers, wiped when replaced or freed.
    StringBuffer m_userPin;
    StringBuffer m_soPin;
    StringBuffer m_contextPin;
    platform::CK_RV m_lastRv;
};

} // namespace sarvik
