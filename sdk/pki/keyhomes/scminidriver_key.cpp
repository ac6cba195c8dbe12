/*
 * Signs digests with a key container on a smart card by driving a shared ScMinidriver object.
 * createFor reads the container's public key to fix the key's type and size, then keeps a
 * reference to the card and its own copy of the PIN. signDigest locks the card, logs in and hands
 * RSA keys to signRsa, which sets the padding before calling scSignData. Other key types go
 * straight to scSignData, and rawSigToForm converts the result.
 */
#include <new>

#include "sdk/core/critsec.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/keyhomes/scminidriver.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

ScMinidriverKey::ScMinidriverKey(ScMinidriver &card, uint32_t index, bool exchangeKey, int keyType, int keyBits)
    : m_card(card), m_index(index), m_exchangeKey(exchangeKey), m_keyType(keyType), m_keyBits(keyBits) {
    // m_card is a plain C++ reference, so this count is what keeps the card object alive until the
    // destructor gives it back.
    m_card.incRefCount();
    m_pin.setSecure(true);
}

ScMinidriverKey::~ScMinidriverKey() {
    m_pin.secureClear();
    m_card.decRefCount();
}

ScMinidriverKey *ScMinidriverKey::createFor(ScMinidriver &card, uint32_t index, bool exchangeKey, XString &pin,
                                            LogBase &log) {
    LogContextExitor ctx(log, "scMinidriverKey");
    _svPublicKey key;
    bool isSig = false;
    if (!card.pickContainerKey(index, !exchangeKey, key, isSig, log)) return nullptr;
    ScMinidriverKey *made =
        new (std::nothrow) ScMinidriverKey(card, index, exchangeKey, key.getKeyTypeCode(), key.getBitLength());
    if (!made) return nullptr;
    // Counted before the PIN is copied, so that decRefCount on a failed copy destroys the object
    // and with it the reference to the card.
    made->incRefCount();
    if (!made->m_pin.copyFromX(pin)) {
        made->decRefCount();
        return nullptr;
    }
    return made;
}

bool ScMinidriverKey::login(LogBase &log) {
    return m_card.loginForSigning(m_pin, log);
}

bool ScMinidriverKey::signRsa(KeySignRequest &req, const DataBuffer &digest, DataBuffer &sig, LogBase &log) {
    // With no hash the bytes are signed as given (the caller's DigestInfo, or the TLS MD5 and SHA-1
    // pair); otherwise the card writes the DigestInfo, and it knows SHA-1 and SHA-2 only.
    const bool asGiven = req.hashId == kHashNone || req.hashId == kHashSslShaMd5;
    if (req.pss && asGiven) return fail("A PSS signature needs the digest's hash.", log);
    const bool cardHash =
        req.hashId == kHashSha1 || req.hashId == kHashSha256 || req.hashId == kHashSha384 || req.hashId == kHashSha512;
    if (!asGiven && !cardHash) return fail("The smart card signs SHA-1 and SHA-2 digests only.", log);
    // A SHA-256 request, for example, must bring exactly 32 bytes.
    if (!asGiven && digest.getSize() != static_cast<uint32_t>(hashAlgIdToLen(req.hashId)))
        return fail("The digest's length does not match its hash.", log);
    StringBuffer hashName;
    if (asGiven ? !hashName.append("none") : !hashAlgIdToKeyword(req.hashId, hashName)) return false;
    m_card.setRsaPadding(hashName.getString(), req.pss ? "PSS" : "PKCS");
    // The "none" here keeps the card object from hashing the digest a second time; the digest's
    // real hash has already gone in through setRsaPadding.
    if (!m_card.scSignData(m_index, m_exchangeKey ? "kex" : "sig", "none", digest, sig, log)) return false;
    // Set only after the card has signed; signDigest put it to false at the start, so a failure
    // never reports PSS.
    req.pssUsed = req.pss;
    return true;
}

bool ScMinidriverKey::signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                                 LogBase &log) {
    LogContextExitor ctx(log, "scMinidriver_sign");
    sig.clear();
    req.pssUsed = false;
    if (!digest || length == 0) return fail("Nothing to sign.", log);
    DataBuffer input;
    if (!input.append(digest, length)) return false;
    // The padding choice and the PIN state belong to the card object: one signature at a time.
    CritSecExitor lock(&m_card);
    if (!login(log)) return false;
    if (m_keyType == kKeyRsa) return signRsa(req, input, sig, log);
    // The card's own output stays in a separate buffer because rawSigToForm writes the form asked
    // for into sig.
    DataBuffer raw;
    return m_card.scSignData(m_index, m_exchangeKey ? "kex" : "sig", "none", input, raw, log) &&
           rawSigToForm(m_keyType, raw.getData(), raw.getSize(), req.form, sig, log);
}

bool ScMinidriverKey::decrypt(const KeyDecryptRequest &, const uint8_t *, uint32_t, DataBuffer &, LogBase &log) {
    return fail("A smart card key does not decrypt through its minidriver here.", log);
}

bool ScMinidriverKey::rsaPrivateBlock(const uint8_t *, uint32_t, DataBuffer &block, LogBase &log) {
    block.clear();
    return fail("A smart card key does not decrypt through its minidriver here.", log);
}

} // namespace sarvik
