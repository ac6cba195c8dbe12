// ScMinidriver: a smart card reached through its card module (the minidriver interface of
// platform/wincrypt/cardmod.h). It reads a key container's public keys, presents PINs by role and
// signs a hash or raw data with the container's signature or key-exchange key. Acquiring a card
// context is outside this object: no card module loads on Linux, so without attached card data every
// operation answers "Must first AcquireContext.". ScMinidriverKey is the card's home of PrivateKeyOps.
#pragma once

#include <cstdint>

#include "platform/wincrypt/cardmod.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/privatekeyops.h"

namespace sarvik {

class _svPublicKey;

// What containerKeyBlobToDer made of a blob.
constexpr int kScKeyRsaDer = 1;   // PKCS#1 RSAPublicKey DER
constexpr int kScKeyEccPoint = 3; // uncompressed X9.63 point

// The results of pinAuthenticate besides 0 (success) and the attempts left.
constexpr int kPinBlocked = -1;
constexpr int kPinFailed = -2;

class ScMinidriver : public ClsBase {
public:
    ScMinidriver();
    ~ScMinidriver() override;

    // Uses card data filled by whoever acquired the card context (it stays theirs and must outlive
    // this object); null detaches. The ATR is hexadecimal text.
    void attachCardData(platform::CARD_DATA *card, const char *cardName, const char *atr);
    // The hash name ("none" for none) and scheme ("PSS", "PKCS" or "none") of the next RSA signature.
    void setRsaPadding(const char *hashName, const char *scheme);
    bool isPinAuthenticated() const { return m_pinAuthenticated; }
    uint32_t authenticatedRole() const { return m_authenticatedRole; }

    [[nodiscard]] bool getContainerKeys(uint32_t index, _svPublicKey &sigKey, _svPublicKey &kexKey, LogBase &log);
    // The container's signature key (wantSig) or key-exchange key, or the other one, with a warning,
    // when that one is empty; isSig tells which. False when the container holds neither.
    [[nodiscard]] bool pickContainerKey(uint32_t index, bool wantSig, _svPublicKey &key, bool &isSig, LogBase &log);
    // A container key blob as RSAPublicKey DER (kind 1) or an X9.63 point (kind 3); out is replaced.
    [[nodiscard]] static bool containerKeyBlobToDer(const uint8_t *blob, uint32_t length, DataBuffer &out, int &kind,
                                                    LogBase &log);
    // keySpec: text containing "sig" picks the signature key, anything else the key-exchange key.
    // hashName: "none" or empty signs the data as given, otherwise its digest. sig is replaced.
    [[nodiscard]] bool scSignData(uint32_t index, const char *keySpec, const char *hashName, const DataBuffer &data,
                                  DataBuffer &sig, LogBase &log);
    // 0 success, the attempts left after a wrong PIN, kPinBlocked, or kPinFailed.
    [[nodiscard]] int pinAuthenticate(uint32_t pinId, const uint8_t *pin, uint32_t length, LogBase &log);
    // One user PIN, or a JSON object of PINs by role ("user", "admin", "3" to "7").
    [[nodiscard]] bool multiPinAuthenticate(XString &pin, LogBase &log);
    // Before a signature: presents the PIN unless the card holds a login it does not ask again for;
    // with no PIN, presents nothing (the card's refusal of the signature then says it needed one).
    [[nodiscard]] bool loginForSigning(XString &pin, LogBase &log);
    bool needsLoginEveryTime(LogBase &log);

    // The allocation callbacks the card data is given, for what the module returns.
    static void *cspAlloc(size_t bytes);
    static void cspFree(void *block);
    // The values a padding callback reads during an RSA CardSignData: the key size in bits, the hash
    // id and -1; zero outside a signature.
    static void rsaPadValues(int &keyBits, int &hashId, int &third);

private:
    struct Signing;
    bool needCard(bool present, LogBase &log) const;
    bool chooseKey(uint32_t index, const char *keySpec, Signing &s, LogBase &log);
    bool signOnCard(Signing &s, DataBuffer &sig, LogBase &log);

    platform::CARD_DATA *m_card;
    XString m_cardName;
    XString m_atr;
    XString m_rsaPaddingHash;
    XString m_rsaPaddingScheme;
    bool m_pinAuthenticated;
    uint32_t m_authenticatedRole;
    DataBuffer m_cachedPin; // secure
};

// A key container on the card as a PrivateKeyOps: digests are signed through scSignData after the
// PIN is presented when the card needs it, and ECDSA signatures leave in the form asked for. The card
// cannot decrypt through this interface.
class ScMinidriverKey : public PrivateKeyOps {
public:
    // With one reference; null when the container holds no key or memory runs out. exchangeKey picks
    // the key-exchange key ("kex") rather than the signature key ("sig"); pin (one PIN or the JSON of
    // several, may be empty) is copied.
    static ScMinidriverKey *createFor(ScMinidriver &card, uint32_t index, bool exchangeKey, XString &pin, LogBase &log);
    ~ScMinidriverKey() override;

    int keyType() const override { return m_keyType; }
    int keyBits() const override { return m_keyBits; }
    bool signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                    LogBase &log) override;
    bool decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                 LogBase &log) override;
    bool rsaPrivateBlock(const uint8_t *in, uint32_t length, DataBuffer &block, LogBase &log) override;
    KeyHome home() const override { return KeyHome::Minidriver; }

private:
    ScMinidriverKey(ScMinidriver &card, uint32_t index, bool exchangeKey, int keyType, int keyBits);
    bool login(LogBase &log);
    bool signRsa(KeySignRequest &req, const DataBuffer &digest, DataBuffer &sig, LogBase &log);

    ScMinidriver &m_card; // one reference
    XString m_pin;        // secure
    uint32_t m_index;
    bool m_exchangeKey;
    int m_keyType;
    int m_keyBits;
};

} // namespace sarvik
