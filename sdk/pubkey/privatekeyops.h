// PrivateKeyOps: signing with and decrypting by a private key, wherever the key is held: in this
// process's memory, in an operating-system key provider or on a token. Each home of keys implements
// it; callers hold one and ask it to sign or decrypt without knowing where the key lives. The homes
// of a certificate's key are chosen in one place (certPrivateKeyOps, with the caller's KeyRouteLines).
// MemoryPrivateKey is the home in memory. The raw r || s signature of providers and tokens is
// turned into the caller's form by rawSigToForm.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/crypto/hashalg.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class _svPublicKey;

// How a DSA or ECDSA signature leaves the signer (RSA and Ed25519 signatures have one form).
enum class SigForm {
    Der, // SEQUENCE { INTEGER r, INTEGER s }
    Ssh, // DSA: r || s, 20 bytes each (RFC 4253 6.6); ECDSA: mpint r, mpint s (RFC 5656 3.1.2)
};

struct KeySignRequest {
    // The digest's hash. With an RSA key, 0 signs PKCS#1 v1.5 over the bytes as given (a DigestInfo
    // the caller made), and kHashSslShaMd5 the MD5 and SHA-1 pair the same way.
    int hashId = kHashNone;
    bool pss = false;       // RSA: PSS rather than PKCS#1 v1.5
    int pssSaltLength = -1; // -1: the largest the key allows
    SigForm form = SigForm::Der;
    // The caller takes no other scheme than the one asked for: a signer that cannot make PSS fails
    // rather than sign PKCS#1 v1.5.
    bool exactScheme = false;
    // Out: whether the signature made is PSS. A signer that cannot make PSS says so here and signs
    // PKCS#1 v1.5; the caller labels the signature by it.
    bool pssUsed = false;
};

// Where a key is held; None for a route over several homes that has tried none yet.
enum class KeyHome { None, Memory, Minidriver, Pkcs11, Store };

// What one caller of the key router logs about the homes of a certificate's key, in its own words (a
// null line or context is not logged), and whether a home that fails to sign hands over to the next.
struct KeyRouteLines {
    // false: the first home that holds the key is the key. true: the smart card, the token and the
    // store sign in turn until one succeeds.
    bool nextOnFailure = false;
    const char *minidriverContext = nullptr;
    const char *minidriverFailed = nullptr;
    // Before the token: which signers have not signed and which token links are missing.
    bool logTokenLinks = false;
    const char *tokenContext = nullptr;
    const char *tokenLoggedIn = "Already PIN authenticated with the smart card.";
    const char *tokenFailed = nullptr;
    // When set, the store is first asked whether it holds the key, and this line ends the route when
    // it does not; otherwise the store is tried and its own failure tells why.
    const char *storeMissing = nullptr;
    const char *storeContext = nullptr;
    const char *storeFailed = nullptr;
    const char *storeSigned = nullptr; // verbose
};

struct KeyDecryptRequest {
    bool oaep = false; // else PKCS#1 v1.5
    int oaepHashId = kHashSha1;
    int mgfHashId = kHashSha1;
    const uint8_t *label = nullptr;
    uint32_t labelLen = 0;
};

class PrivateKeyOps : public RefCountedObject {
public:
    // KeyTypeCode of publickey.h: 1 RSA, 2 DSA, 3 ECDSA, 5 Ed25519.
    virtual int keyType() const = 0;
    // The modulus or curve size in bits.
    virtual int keyBits() const = 0;
    // Signs a digest (for Ed25519, which has no prehash, the message itself); sig is replaced.
    [[nodiscard]] virtual bool signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                                          LogBase &log) = 0;
    // RSA decryption; the message is appended to out.
    [[nodiscard]] virtual bool decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length,
                                       DataBuffer &out, LogBase &log) = 0;
    // The RSA private operation with no padding judged: block is set to exactly k bytes (k the
    // modulus length), zero when the operation fails for this input, so that a caller that must not
    // tell a bad padding from a good one judges the block itself (and gives a log that keeps no line,
    // as a key provider's failure may name the input's fault). A home that has no such operation
    // leaves block empty.
    [[nodiscard]] virtual bool rsaPrivateBlock(const uint8_t *in, uint32_t length, DataBuffer &block, LogBase &log) = 0;
    // The home of the key; for a route over several homes, the one that signed or failed last.
    virtual KeyHome home() const = 0;
};

// A private key in memory. The key is used in place, so it keeps the precomputed values of its last
// operation; the owner, when given, is kept alive (one reference) for as long as this object is, and
// its lock is held for each operation.
class MemoryPrivateKey : public PrivateKeyOps {
public:
    // With one reference; null without memory.
    static MemoryPrivateKey *createOver(_svPublicKey &key, RefCountedObject *owner);
    // A key of its own, loaded from DER; null when the DER holds no private key.
    static MemoryPrivateKey *createFromDer(const DataBuffer &der, LogBase &log);
    // Takes the key over (deleted here when memory runs out); with one reference, or null.
    static MemoryPrivateKey *createTaking(_svPublicKey *key);
    ~MemoryPrivateKey() override;

    int keyType() const override;
    int keyBits() const override;
    bool signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                    LogBase &log) override;
    bool decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                 LogBase &log) override;
    bool rsaPrivateBlock(const uint8_t *in, uint32_t length, DataBuffer &block, LogBase &log) override;
    KeyHome home() const override { return KeyHome::Memory; }
    _svPublicKey &key() { return *m_key; }

private:
    MemoryPrivateKey(_svPublicKey *key, RefCountedObject *owner, bool ownsKey);
    _svPublicKey *m_key;
    RefCountedObject *m_owner;
    bool m_ownsKey;
};

// A DSA (keyType 2) or ECDSA signature given as r || s (two halves of one size, as tokens and key
// providers return it) in the form asked for; out is replaced.
[[nodiscard]] bool rawSigToForm(int keyType, const uint8_t *raw, uint32_t rawLen, SigForm form, DataBuffer &out,
                                LogBase &log);

} // namespace sarvik
