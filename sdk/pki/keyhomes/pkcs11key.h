// Pkcs11PrivateKey: the private key of a certificate found on a PKCS#11 token, as a PrivateKeyOps.
// It signs through the token session of the certificate's link (Pkcs11KeyLink), which it keeps
// alive, and gives Pkcs11LoginKey the login and the one re-login after CKR_USER_NOT_LOGGED_IN that
// precede a signature; the line for a session already logged in is the caller's.
#pragma once

#include <cstdint>

#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/privatekeyops.h"

namespace sarvik {

class Pkcs11Session;
class StringBuffer;
class XString;

// A certificate's link to its private key on a token, as the certificate object keeps it: the
// session that holds the key, the key's handle (a CK_OBJECT_HANDLE, as wide as the platform's
// unsigned long), type and largest signature.
struct Pkcs11KeyLink {
    Pkcs11Session *session = nullptr;
    unsigned long handle = 0;
    uint32_t keyType = 0;
    uint32_t maxSigLen = 0;
    bool linked() const { return session != nullptr && handle != 0; }
};

class Pkcs11PrivateKey : public PrivateKeyOps {
public:
    static constexpr unsigned long kUserNotLoggedIn = 0x101; // CKR_USER_NOT_LOGGED_IN

    // The token key of the link, with one reference; null, with why in the log, when there is no
    // link. keyBits: the size of the certificate's public key.
    static Pkcs11PrivateKey *createFor(const Pkcs11KeyLink &link, int keyBits, LogBase &log);
    ~Pkcs11PrivateKey() override;
    Pkcs11PrivateKey(const Pkcs11PrivateKey &) = delete;
    Pkcs11PrivateKey &operator=(const Pkcs11PrivateKey &) = delete;

    int keyType() const override;
    int keyBits() const override;
    // RSA: PKCS#1 v1.5 over the DigestInfo of the digest (over the bytes as given for hash id 0 and
    // the TLS 1.0/1.1 pair), or PSS with a salt as long as the digest; a token that lacks PSS signs
    // PKCS#1 v1.5 and clears pssUsed (or fails, for exactScheme). DSA and ECDSA: the token's r || s
    // in the form asked for.
    bool signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                    LogBase &log) override;
    // Tokens are used here for signing only.
    bool decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                 LogBase &log) override;
    bool rsaPrivateBlock(const uint8_t *in, uint32_t length, DataBuffer &block, LogBase &log) override;
    KeyHome home() const override { return KeyHome::Pkcs11; }

    // ---- the login before a signature ----
    bool loggedIn() const;
    // A user login with the PIN (plain or JSON by role).
    [[nodiscard]] bool login(const StringBuffer &pin, LogBase &log);
    // After a signature failed with CKR_USER_NOT_LOGGED_IN: the next login is a real one.
    void markLoggedOut();
    // The CK_RV of the token's last call.
    unsigned long lastRv() const;

private:
    Pkcs11PrivateKey(Pkcs11Session *session, unsigned long handle, int keyType, uint32_t maxSigLen, int keyBits);

    Pkcs11Session *m_session;
    unsigned long m_handle;
    int m_keyType;
    uint32_t m_maxSigLen;
    int m_keyBits;
};

// The token key with the login before each signature: a session not yet logged in logs in with the
// certificate's smart-card PIN, when one is set; a signature refused with CKR_USER_NOT_LOGGED_IN is
// made once more after a fresh login, when a PIN is set. The failure lines are the caller's.
class Pkcs11LoginKey : public PrivateKeyOps {
public:
    // With one reference; null, with why in the log, when there is no link. pin: the certificate's
    // smart-card PIN (empty without one). alreadyLoggedInLine (static text) is the caller's line for
    // a session already logged in.
    static Pkcs11LoginKey *createFor(const Pkcs11KeyLink &link, int keyBits, XString &pin,
                                     const char *alreadyLoggedInLine, LogBase &log);
    ~Pkcs11LoginKey() override;
    Pkcs11LoginKey(const Pkcs11LoginKey &) = delete;
    Pkcs11LoginKey &operator=(const Pkcs11LoginKey &) = delete;

    int keyType() const override { return m_token.keyType(); }
    int keyBits() const override { return m_token.keyBits(); }
    bool signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                    LogBase &log) override;
    bool decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                 LogBase &log) override;
    bool rsaPrivateBlock(const uint8_t *in, uint32_t length, DataBuffer &block, LogBase &log) override;
    KeyHome home() const override { return KeyHome::Pkcs11; }

private:
    Pkcs11LoginKey(Pkcs11PrivateKey &token, const char *alreadyLoggedInLine);
    Pkcs11PrivateKey &m_token; // one reference
    StringBuffer m_pin;        // secure; empty without one
    const char *m_alreadyLine;
};

} // namespace sarvik
