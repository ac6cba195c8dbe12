/*
 * Signs data, reads container public keys and presents PINs through a smart card's minidriver
 * module. attachCardData comes first, because the card operations need its function table; the
 * caller then logs in, for example with loginForSigning, and calls scSignData. That method hashes
 * the data if asked, reads the container's public keys to learn the key's type and size, fills a
 * CARD_SIGNING_INFO and reverses the bytes the card returns. The object's lock guards the card,
 * PIN and padding settings, while a process-wide slot lets one RSA signature run at a time.
 */
#include "sdk/pki/keyhomes/scminidriver.h"

#include <atomic>
#include <climits>
#include <cstdlib>

#include "platform/os/clock.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/critsec.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/keyhomes/pinjson.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

using namespace platform;

namespace {

// Limits the size a blob may claim: 16384 bits are a modulus of 2048 bytes.
constexpr uint32_t kMaxRsaBlobBits = 16384;
constexpr uint32_t kMaxPinLength = 256;
constexpr uint64_t kRsaBusyWaitMs = 10000;
constexpr uint32_t kRsaBusyPollMs = 50;

// The magic is the blob's first four bytes read as a little-endian number: 45 43 4B 31 gives
// 0x314B4345. coordBytes is one coordinate rounded up to whole bytes, so 521 bits take 66.
struct EccBlobType {
    DWORD magic;
    const char *name;
    uint32_t coordBytes;
};
constexpr EccBlobType kEccBlobTypes[] = {
    {0x314B4345, "ecdhe_p256", 32}, // "ECK1"
    {0x31534345, "ecdsa_p256", 32}, // "ECS1"
    {0x334B4345, "ecdhe_p384", 48}, // "ECK3"
    {0x33534345, "ecdsa_p384", 48}, // "ECS3"
    {0x354B4345, "ecdhe_p521", 66}, // "ECK5"
    {0x35534345, "ecdsa_p521", 66}, // "ECS5"
};

// RSA signing hands the padding callback its key size and hash through process-wide values, not per
// call, so one RSA CardSignData runs at a time in the process: the busy flag is taken by exchange and
// covers the values and the call.
std::atomic<bool> g_rsaBusy{false};
std::atomic<int> g_padKeyBits{0};
std::atomic<int> g_padHashId{0};
std::atomic<int> g_padThird{0};

// Scoped hold on the busy flag: take sets it and the destructor clears it, so each return path of
// signOnCard frees the slot.
class RsaSigningSlot {
public:
    RsaSigningSlot() = default;
    RsaSigningSlot(const RsaSigningSlot &) = delete;
    RsaSigningSlot &operator=(const RsaSigningSlot &) = delete;
    ~RsaSigningSlot() {
        // A slot that timed out must not clear the flag, which another thread still holds. The
        // values are zeroed before the release store; afterwards they could overwrite those of the
        // next holder.
        if (!m_held) return;
        g_padKeyBits.store(0, std::memory_order_relaxed);
        g_padHashId.store(0, std::memory_order_relaxed);
        g_padThird.store(0, std::memory_order_relaxed);
        g_rsaBusy.store(false, std::memory_order_release);
    }

    // Waits for the slot, polling on the platform clock, for at most 10 seconds.
    bool take(int keyBits, int hashId, LogBase &log) {
        const uint64_t start = monotonicMs();
        // exchange returns the previous value: false means this thread has just taken the flag,
        // true that another signature is running. The test repeats about every 50 ms and gives up
        // at the first one that finds more than 10000 ms gone.
        while (g_rsaBusy.exchange(true, std::memory_order_acquire)) {
            if (monotonicMs() - start > kRsaBusyWaitMs) {
                log.logError("Another thread may have been busy with RSA signing on a smart card.");
                log.logError("Timed out in thread safety wait.");
                return false;
            }
            platform::sleepMs(kRsaBusyPollMs);
        }
        m_held = true;
        // Stored only once the flag is held, so two signatures cannot mix their values.
        g_padKeyBits.store(keyBits, std::memory_order_relaxed);
        g_padHashId.store(hashId, std::memory_order_relaxed);
        g_padThird.store(-1, std::memory_order_relaxed);
        return true;
    }

private:
    bool m_held = false;
};

// Releases a buffer the card module returned.
class CardBuffer {
public:
    explicit CardBuffer(void *block) : m_block(block) {}
    ~CardBuffer() { ScMinidriver::cspFree(m_block); }
    CardBuffer(const CardBuffer &) = delete;
    CardBuffer &operator=(const CardBuffer &) = delete;

private:
    void *m_block;
};

// RSAPUBKEY and the modulus, after the PUBLICKEYBLOB header.
bool rsaBlobToDer(ByteReader &r, DataBuffer &out, LogBase &log) {
    uint32_t magic = 0, bits = 0, exponent = 0;
    if (!r.getU32LE(magic) || !r.getU32LE(bits) || !r.getU32LE(exponent)) return fail("RSA key blob too short", log);
    if (magic != RSAPUBKEY_MAGIC) {
        log.logDataHex("rsaMagic", magic);
        return fail("Not an RSA public key blob.", log);
    }
    // Checked before bits is used as a length. 2048 passes and means 256 bytes; 2047 is refused
    // because it is not a whole number of bytes.
    if (bits == 0 || bits % 8 != 0 || bits > kMaxRsaBlobBits || exponent == 0) {
        log.logDataUint("bitlen", bits);
        return fail("Invalid RSA key size or exponent.", log);
    }
    // The modulus must fill the rest of the blob exactly, so trailing bytes are refused as well as
    // missing ones.
    if (r.remaining() != bits / 8) {
        log.logDataUint("keyDataLen", static_cast<uint32_t>(r.remaining()));
        return fail("unexpected key data len", log);
    }
    // The modulus comes least significant byte first.
    DataBuffer modulus;
    if (!r.appendBytes(bits / 8, modulus)) return false;
    modulus.reverseBytes();
    mp_int n, e;
    if (!mp_int::loadBigEndian(&n, modulus.getData(), modulus.getSize()) || mp_int::isZero(&n))
        return fail("The RSA modulus is zero.", log);
    // Big-endian bytes for the loader: an exponent of 65537 becomes 00 01 00 01.
    const uint8_t expBytes[4] = {uint8_t(exponent >> 24), uint8_t(exponent >> 16), uint8_t(exponent >> 8),
                                 uint8_t(exponent)};
    // The result is the PKCS#1 RSAPublicKey, a SEQUENCE of modulus and then exponent. The chain
    // below stops at the first step that fails, a null sequence included.
    RcRef<Asn1> seq(Asn1::newSequence());
    return mp_int::loadBigEndian(&e, expBytes, 4) && seq && appendPositiveInteger(*seq, n) &&
           appendPositiveInteger(*seq, e) && seq->encodeDer(out, false, log);
}

// BCRYPT_ECCKEY_BLOB's coordinate size and X, Y after its magic.
bool eccBlobToPoint(DWORD magic, ByteReader &r, DataBuffer &out, LogBase &log) {
    const EccBlobType *type = nullptr;
    for (const EccBlobType &t : kEccBlobTypes)
        if (t.magic == magic) type = &t;
    if (!type) {
        log.logError("unknown key type");
        log.logDataHex("dwMagic", magic);
        return false;
    }
    log.logDataStr("eccKeyType", type->name);
    uint32_t coordBytes = 0;
    if (!r.getU32LE(coordBytes)) return fail("ECC key blob too short", log);
    // The size in the blob must match the curve its magic names, and X and Y must fill the rest
    // exactly. For P-256 that is a size of 32 with 64 bytes left, which makes a point of 65 bytes.
    if (coordBytes != type->coordBytes || r.remaining() != 2 * static_cast<uint64_t>(coordBytes)) {
        log.logError("unexpected key data len");
        log.logDataUint("keyDataLen", static_cast<uint32_t>(r.remaining()));
        return false;
    }
    // 0x04 marks an uncompressed point; X and Y follow unchanged, as the blob already has them
    // most significant byte first.
    return out.appendByte(0x04) && r.appendBytes(r.remaining(), out);
}

// The key spec joins the key's role with its type or curve. Sizes other than 256 and 384 count as
// P-521, the one other curve that eccBlobToPoint lets through.
DWORD keySpecFor(bool isSig, const _svPublicKey &key) {
    if (key.isRsa()) return isSig ? AT_SIGNATURE : AT_KEYEXCHANGE;
    const int bits = key.getBitLength();
    if (bits == 256) return isSig ? AT_ECDSA_P256 : AT_ECDHE_P256;
    if (bits == 384) return isSig ? AT_ECDSA_P384 : AT_ECDHE_P384;
    return isSig ? AT_ECDSA_P521 : AT_ECDHE_P521;
}

ALG_ID cardHashAlg(int hashId) {
    switch (hashId) {
    // Needs its own case, because the default would announce SHA-256 for data that has no hash.
    case kHashNone:
        return 0;
    case kHashSha1:
        return CALG_SHA1;
    case kHashSha384:
        return CALG_SHA_384;
    case kHashSha512:
        return CALG_SHA_512;
    default:
        return CALG_SHA_256;
    }
}

bool hasText(XString &x, const char *word) {
    return x.getUtf8Sb().containsNoCase(word);
}

void logCardError(DWORD rc, LogBase &log) {
    log.logWindowsError(rc);
    log.logDataHex("scardError", rc);
}

// The PIN id of a JSON member name: "admin" anywhere, a number from 3 to 7, else the user PIN.
PIN_ID roleOfName(const StringBuffer &name) {
    StringBuffer role;
    if (!role.appendSb(name)) return ROLE_USER;
    role.trimWhitespace();
    role.toLowerCase();
    if (role.contains("admin")) return ROLE_ADMIN;
    // The length test keeps longer names out: "3" gives 3, while "13", "8" and "pin 3" all end as
    // the user PIN.
    if (role.getSize() == 1 && role.getString()[0] >= '3' && role.getString()[0] <= '7')
        return static_cast<PIN_ID>(role.getString()[0] - '0');
    return ROLE_USER;
}

} // namespace

// The state of one scSignData.
struct ScMinidriver::Signing {
    // Zeroed, so an ECC signature goes out with hash and padding fields of 0, and pbSignedData is
    // null until the module sets it.
    CARD_SIGNING_INFO info{};
    bool isRsa = false;
    int keyBits = 0;
    int padHashId = 0;
};

// Starts without a card, so card operations fail until attachCardData is called. RSA padding is
// PKCS#1 with SHA-256 unless setRsaPadding changes it.
ScMinidriver::ScMinidriver() : m_card(nullptr), m_pinAuthenticated(false), m_authenticatedRole(0) {
    m_cachedPin.setSecure(true);
    m_rsaPaddingHash.setFromUtf8("sha256");
    m_rsaPaddingScheme.setFromUtf8("PKCS");
}

ScMinidriver::~ScMinidriver() {
    m_cachedPin.secureClear();
}

void ScMinidriver::attachCardData(CARD_DATA *card, const char *cardName, const char *atr) {
    CritSecExitor lock(this);
    m_card = card;
    m_cardName.setFromUtf8(cardName ? cardName : "");
    m_atr.setFromUtf8(atr ? atr : "");
    // The login state belongs to the previous card; if it were kept, loginForSigning could skip
    // the PIN for the new one. A null card detaches, and later card operations then fail.
    m_pinAuthenticated = false;
    m_authenticatedRole = 0;
    m_cachedPin.secureClear();
}

// Takes effect at the next RSA signature, when chooseKey reads both texts. Null means "none" here,
// not a return to the constructor's defaults.
void ScMinidriver::setRsaPadding(const char *hashName, const char *scheme) {
    CritSecExitor lock(this);
    m_rsaPaddingHash.setFromUtf8(hashName ? hashName : "none");
    m_rsaPaddingScheme.setFromUtf8(scheme ? scheme : "none");
}

// The partner of cspFree: a block that CardBuffer releases has to come from malloc, since free
// accepts nothing else.
void *ScMinidriver::cspAlloc(size_t bytes) {
    return std::malloc(bytes);
}

void ScMinidriver::cspFree(void *block) {
    std::free(block); // null is ignored
}

// Gives the running RSA signature's values while a RsaSigningSlot is held; with none held, all
// three are 0.
void ScMinidriver::rsaPadValues(int &keyBits, int &hashId, int &third) {
    keyBits = g_padKeyBits.load(std::memory_order_relaxed);
    hashId = g_padHashId.load(std::memory_order_relaxed);
    third = g_padThird.load(std::memory_order_relaxed);
}

// Callers pass m_card && the function pointer they need, so a null card is not dereferenced. A
// module that lacks the function gets the same message as no card at all.
bool ScMinidriver::needCard(bool present, LogBase &log) const {
    if (m_card && present) return true;
    return fail("Must first AcquireContext.", log);
}

bool ScMinidriver::containerKeyBlobToDer(const uint8_t *blob, uint32_t length, DataBuffer &out, int &kind,
                                         LogBase &log) {
    out.clear();
    kind = 0;
    // A null blob is read as empty and fails as too short. head is a copy, so eight bytes can be
    // examined while r stays at the start.
    ByteReader r(blob, blob ? length : 0);
    ByteReader head = r;
    uint32_t first = 0, second = 0;
    if (!head.getU32LE(first) || !head.getU32LE(second)) return fail("Key blob too short", log);
    // A PUBLICKEYBLOB header (type, version, reserved, algorithm) names an RSA algorithm; any other
    // blob opens with an ECC magic.
    const bool isRsa = (first & 0xff) == PUBLICKEYBLOB && (second == CALG_RSA_KEYX || second == CALG_RSA_SIGN);
    // RSA skips its whole 8-byte header. ECC skips just the magic, because the next word is the
    // coordinate size that eccBlobToPoint has yet to read.
    if (!r.skip(isRsa ? 8 : 4)) return false;
    kind = isRsa ? kScKeyRsaDer : kScKeyEccPoint;
    const bool ok = isRsa ? rsaBlobToDer(r, out, log) : eccBlobToPoint(first, r, out, log);
    // A parser may fail after writing part of the key, so a failed call hands back an empty buffer
    // and kind 0.
    if (!ok) {
        out.clear();
        kind = 0;
    }
    return ok;
}

bool ScMinidriver::getContainerKeys(uint32_t index, _svPublicKey &sigKey, _svPublicKey &kexKey, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getContainerKeys");
    // Cleared first, so after success an empty key means that the container has no key of that
    // role. pickContainerKey relies on this.
    sigKey.clearKey();
    kexKey.clearKey();
    if (!needCard(m_card && m_card->pfnCardGetContainerInfo, log)) {
        logSuccessFailure(false);
        return false;
    }
    // Must come before the cast to BYTE, which would turn index 256 into container 0.
    if (index > 0xff) return fail("The container index is out of range.", log);
    CONTAINER_INFO info{};
    info.dwVersion = 1;
    const DWORD rc = m_card->pfnCardGetContainerInfo(m_card, static_cast<BYTE>(index), 0, &info);
    // Takes over both blobs before rc is tested, so each return below frees them. info starts
    // zeroed, so a blob the module did not set is null and frees as nothing.
    CardBuffer sigBlob(info.pbSigPublicKey), kexBlob(info.pbKeyExPublicKey);
    if (rc != 0) {
        logCardError(rc, log);
        return false;
    }
    struct Part {
        const uint8_t *blob;
        uint32_t length;
        _svPublicKey &key;
    } parts[] = {{info.pbSigPublicKey, info.cbSigPublicKey, sigKey},
                 {info.pbKeyExPublicKey, info.cbKeyExPublicKey, kexKey}};
    for (Part &p : parts) {
        // A container may hold just one of the two keys; the other stays empty and is no error.
        if (!p.blob) continue;
        DataBuffer bytes;
        int kind = 0;
        if (!containerKeyBlobToDer(p.blob, p.length, bytes, kind, log)) return false;
        // kind selects the loader: DER for RSA, the bare point for ECC.
        if (!(kind == kScKeyRsaDer ? p.key.loadAnyDer(bytes, log) : p.key.loadEccPublicRaw(bytes, log))) return false;
    }
    return true;
}

bool ScMinidriver::pickContainerKey(uint32_t index, bool wantSig, _svPublicKey &key, bool &isSig, LogBase &log) {
    key.clearKey();
    _svPublicKey sigKey, kexKey;
    if (!getContainerKeys(index, sigKey, kexKey, log))
        return fail("Unable to get information about the key container.", log);
    if (sigKey.isEmpty() && kexKey.isEmpty())
        return fail("The key container exists but does not contain any keys.", log);
    // The wanted role wins if its key exists, else the other is used. Asking for a signature key
    // in a container with only a key-exchange key gives isSig = false; asking for key exchange
    // with only a signature key gives true. The check above rules out both being empty.
    isSig = wantSig ? !sigKey.isEmpty() : kexKey.isEmpty();
    if (wantSig && !isSig) log.logInfo("Warning: This key container has only a key-exchange key, so it will be used.");
    if (!wantSig && isSig) log.logInfo("Warning: This key container has only a signature key, so it will be used.");
    return key.copyFrom(isSig ? sigKey : kexKey, log);
}

bool ScMinidriver::chooseKey(uint32_t index, const char *keySpec, Signing &s, LogBase &log) {
    _svPublicKey key;
    bool isSig = false;
    // "sig" anywhere in keySpec, in any case, asks for the signature key; any other text, or null,
    // asks for the key-exchange key.
    if (!pickContainerKey(index, StringBuffer(keySpec ? keySpec : "").containsNoCase("sig"), key, isSig, log))
        return false;
    s.info.dwVersion = 1;
    // getContainerKeys has already refused an index above 255, so the cast keeps the value.
    s.info.bContainerIndex = static_cast<BYTE>(index);
    s.info.dwKeySpec = keySpecFor(isSig, key);
    s.isRsa = key.isRsa();
    s.keyBits = key.getBitLength();
    if (!s.isRsa) return true;
    log.logDataX("rsaPaddingHash", m_rsaPaddingHash);
    log.logDataX("rsaPaddingScheme", m_rsaPaddingScheme);
    s.padHashId = m_rsaPaddingHash.getUtf8Sb().equalsIgnoreCase("none") ? kHashNone
                                                                        : hashAlgIdFromName(m_rsaPaddingHash.getUtf8());
    s.info.aiHashAlg = cardHashAlg(s.padHashId);
    // "pss" is looked for first, then "none"; any other text means PKCS#1, which is how the
    // default "PKCS" gets there.
    s.info.dwPaddingType = hasText(m_rsaPaddingScheme, "pss")    ? CARD_PADDING_PSS
                           : hasText(m_rsaPaddingScheme, "none") ? CARD_PADDING_NONE
                                                                 : CARD_PADDING_PKCS1;
    return true;
}

bool ScMinidriver::scSignData(uint32_t index, const char *keySpec, const char *hashName, const DataBuffer &data,
                              DataBuffer &sig, LogBase &log) {
    // Held throughout, so the card and padding settings cannot change between choosing the key and
    // signing. getContainerKeys takes the same lock again, so it has to be re-entrant.
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "scSignData");
    // data and sig must be different buffers, since this clears sig before data is read.
    sig.clear();
    log.logInfo("Using ScMinidriver to sign...");
    log.logDataX("cardName", m_cardName);
    log.logDataX("atr", m_atr);
    bool ok = needCard(m_card && m_card->pfnCardSignData, log);
    if (ok) {
        log.logDataUint("containerIndex", index);
        log.logDataStr("keyspec", keySpec ? keySpec : "");
        log.logDataStr("hashAlg", hashName ? hashName : "");
        log.logDataUint("inDataSize", data.getSize());
        Signing s;
        StringBuffer hash(hashName ? hashName : "");
        hash.trimWhitespace();
        DataBuffer digest;
        const DataBuffer *toSign = &data;
        // With an empty name or "none", the data goes to the card as it is. With "sha256", the
        // card gets the 32-byte digest instead.
        if (hash.getSize() != 0 && !hash.containsNoCase("none")) {
            const int hashId = hashAlgIdFromName(hash.getString());
            log.logDataLong("dataHashAlgId", hashId);
            ok = hashBytesToDb(data.getData(), data.getSize(), hashId, digest);
            log.logDataUint("hashSize", digest.getSize());
            toSign = &digest;
        }
        ok = ok && chooseKey(index, keySpec, s, log);
        if (ok) {
            // The structure keeps only a pointer, so digest and data must outlive the signOnCard
            // call. The cast is there because the field is not const.
            s.info.pbData = const_cast<uint8_t *>(toSign->getData());
            s.info.cbData = toSign->getSize();
            ok = signOnCard(s, sig, log);
        }
    }
    logSuccessFailureTo(ok, log);
    return ok;
}

bool ScMinidriver::signOnCard(Signing &s, DataBuffer &sig, LogBase &log) {
    RsaSigningSlot slot;
    // Only RSA waits for the slot, as ECC uses no padding values. It stays held during the card
    // call, when the padding callback needs them.
    if (s.isRsa && !slot.take(s.keyBits, s.padHashId, log)) return false;
    const DWORD rc = m_card->pfnCardSignData(m_card, &s.info);
    CardBuffer signedData(s.info.pbSignedData);
    // A failed padding callback has its own code and is tested first, or the general branch would
    // log it as a card error.
    if (rc == SCARD_PAD_CALLBACK_FAILED) return fail("An error occurred in the CspPadData callback function...", log);
    if (rc != 0) {
        logCardError(rc, log);
        if (rc == SCARD_W_SECURITY_VIOLATION) log.logError("Did you forget to set the smartcard PIN?");
        return false;
    }
    // A success code is not enough: an empty result would otherwise pass as a signature.
    if (!s.info.pbSignedData || s.info.cbSignedData == 0) return fail("No pbSignedData and/or cbSignedData.", log);
    // The card writes its signatures least significant byte first.
    if (!sig.append(s.info.pbSignedData, s.info.cbSignedData)) return false;
    sig.reverseBytes();
    return true;
}

int ScMinidriver::pinAuthenticate(uint32_t pinId, const uint8_t *pin, uint32_t length, LogBase &log) {
    CritSecExitor lock(this);
    log.logDataX("cardName", m_cardName);
    log.logDataX("atr", m_atr);
    // An earlier login is forgotten before anything is checked, so even a PIN refused for its
    // length leaves the object unauthenticated. The result is 0 when accepted, the number of tries
    // left after a wrong PIN, or kPinBlocked or kPinFailed.
    m_cachedPin.secureClear();
    m_pinAuthenticated = false;
    m_authenticatedRole = 0;
    if (!m_card || (!m_card->pfnCardAuthenticateEx && !m_card->pfnCardAuthenticatePin)) {
        log.logError("Must first AcquireContext.");
        return kPinFailed;
    }
    if (length > kMaxPinLength) {
        log.logError("The PIN is too long.");
        return kPinFailed;
    }
    // The module takes a writable PIN: it gets the cached copy, kept only when it is accepted.
    if (!m_cachedPin.append(pin, length)) return kPinFailed;
    DWORD attempts = 0xffffffff; // the module's "unknown"
    DWORD rc = 0;
    // The newer function takes the PIN id itself, so roles 3 to 7 reach the card. The older one
    // knows users by name: ROLE_ADMIN goes as "admin" and the rest as "user".
    if (m_card->pfnCardAuthenticateEx) {
        rc =
            m_card->pfnCardAuthenticateEx(m_card, pinId, 0, m_cachedPin.getData(), length, nullptr, nullptr, &attempts);
    } else {
        char16_t user[] = u"user", admin[] = u"admin";
        rc = m_card->pfnCardAuthenticatePin(m_card, pinId == ROLE_ADMIN ? admin : user, m_cachedPin.getData(), length,
                                            &attempts);
    }
    if (rc == 0) {
        m_authenticatedRole = pinId;
        m_pinAuthenticated = true;
        return 0;
    }
    m_cachedPin.secureClear();
    // A wrong PIN that used the last attempt has blocked it: that is reported as blocked, never as
    // the 0 of success.
    if (rc == SCARD_W_WRONG_CHV && attempts != 0) {
        log.logError("Incorrect PIN.");
        log.logDataUint("numAttemptsRemaining", attempts);
        // Two tries left return 2. A count that does not fit an int, such as the untouched
        // 0xffffffff, returns INT_MAX.
        return attempts > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(attempts);
    }
    if (rc == SCARD_W_WRONG_CHV || rc == SCARD_W_CHV_BLOCKED) {
        log.logError(rc == SCARD_W_WRONG_CHV ? "Incorrect PIN. No attempts remain: the PIN is now blocked."
                                             : "PIN is already blocked because of too many incorrect attempts.");
        return kPinBlocked;
    }
    logCardError(rc, log);
    return kPinFailed;
}

bool ScMinidriver::multiPinAuthenticate(XString &pin, LogBase &log) {
    CritSecExitor lock(this);
    const StringBuffer &text = pin.getUtf8Sb();
    // Text that does not look like JSON is presented whole as the user PIN.
    if (!JsonPins::looksLikeJson(text.getString()))
        return pinAuthenticate(ROLE_USER, reinterpret_cast<const uint8_t *>(text.getString()), text.getSize(), log) ==
               0;
    LogContextExitor ctx(log, "multiPinAuthenticate");
    JsonPins pins;
    if (!pins.load(text)) return fail("The PIN JSON does not parse.", log);
    if (log.isVerbose()) log.logDataStr("pin_json", "(masked)");
    // PINs are presented in the order JsonPins gives them, and the first refusal ends the loop.
    // Each call replaces the state of the one before, so the cached PIN and role are those of the
    // last member.
    for (int i = 0; i < pins.count(); ++i) {
        StringBuffer name, value;
        if (!pins.at(i, name, value)) return false;
        log.logDataSb("role", name);
        if (pinAuthenticate(roleOfName(name), reinterpret_cast<const uint8_t *>(value.getString()), value.getSize(),
                            log) != 0)
            return fail("PIN authentication failed for the role.", log);
        log.logInfo("PIN authentication succeeded for the role.");
    }
    return true;
}

// Presents the PIN unless the card is authenticated and does not ask for it before every signature.
bool ScMinidriver::loginForSigning(XString &pin, LogBase &log) {
    CritSecExitor lock(this);
    if (isPinAuthenticated() && !needsLoginEveryTime(log)) {
        log.logInfo("Already PIN authenticated with the smartcard.");
        return true;
    }
    if (pin.isEmpty()) {
        // The card may need no PIN; if it does, its refusal says so.
        log.logInfo("No smartcard PIN was set.");
        return true;
    }
    // Plain and JSON PINs both end in pinAuthenticate, which records the login that the next
    // call's first test looks at.
    return multiPinAuthenticate(pin, log);
}

bool ScMinidriver::needsLoginEveryTime(LogBase &log) {
    CritSecExitor lock(this);
    if (log.hasUncommonOption("CardLoginEveryTime")) return true;
    const StringBuffer &name = m_cardName.getUtf8Sb();
    // The text has to open the name given to attachCardData; a name that contains it further on
    // does not count.
    return name.beginsWith("IDPrime MD") || name.beginsWith("CryptoCard Graphite");
}

} // namespace sarvik
