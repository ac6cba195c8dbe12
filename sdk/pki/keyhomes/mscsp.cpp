/*
 * Opens CryptoAPI provider contexts, picks an encryption algorithm from what a provider offers,
 * and turns an exportable RSA private key into DER. The Windows crypto calls go through
 * cryptLibs(), so a missing library shows up here as an ordinary failed call. acquireCSP hands its
 * context handle to a CryptoSP, which releases it on destruction; chooseEncryptionAlg walks that
 * provider's list and returns a CryptoAlg, whose toOid maps the provider's name for the algorithm
 * to an OID. Key export is a separate path that needs only a key handle: cryptoKeyExport fetches
 * the plain key blob and privateKeyBlobToDer re-encodes it.
 */
#include "sdk/pki/keyhomes/mscsp.h"

#include <cstring>
#include <new>

#include "platform/os/errortext.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/keyhomes/mscryptlibs.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"

namespace sarvik {

using namespace platform;

namespace {

constexpr ALG_ID kAlgClassMask = 0xE000;
constexpr ALG_ID kClassDataEncrypt = 0x6000;
constexpr ALG_ID kClassMsgEncrypt = 0x4000;
constexpr ALG_ID kCalgDes = 0x6601;

// The class is the top three bits of a 16-bit id: 0x6610 & 0xE000 gives 0x6000, which counts,
// while 0x8004 gives 0x8000, which does not.
bool isEncryptionClass(ALG_ID id) {
    const ALG_ID cls = id & kAlgClassMask;
    return cls == kClassDataEncrypt || cls == kClassMsgEncrypt;
}

// The listed algorithms by preference; anything else of an encryption class scores 1.
int algorithmScore(ALG_ID id) {
    static const struct {
        ALG_ID id;
        int score;
    } kScores[] = {{0x6610, 100}, {0x660F, 90},  {0x660E, 80}, {0x6603, 30},
                   {0x6609, 10},  {kCalgDes, 8}, {0x6801, 6},  {0x6602, 5}};
    for (const auto &s : kScores)
        if (s.id == id) return s.score;
    // Zero means "not for encryption"; chooseEncryptionAlg starts its best score at 0, so such an
    // entry can never be chosen.
    return isEncryptionClass(id) ? 1 : 0;
}

// Walks a provider's algorithm list; the callback answers false to stop.
template <class Visit> bool enumAlgorithms(HCRYPTPROV prov, LogBase &log, Visit visit) {
    CryptLibraries &libs = cryptLibs();
    uint8_t buf[1200];
    // CRYPT_FIRST restarts the provider's enumeration and flags of 0 ask for the next entry, so
    // only the first round may pass it.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        // Cleared each round so that a short entry is followed by zeros, not by remains of the one
        // before.
        std::memset(buf, 0, sizeof buf);
        DWORD size = sizeof buf;
        // Running out of items is the normal end and counts as success. Any other error, including
        // the one set when the function is unavailable, makes the walk fail.
        if (!libs.CryptGetProvParam(prov, PP_ENUMALGS, buf, &size, flags, log))
            return getLastError() == ERROR_NO_MORE_ITEMS;
        PROV_ENUMALGS entry;
        std::memcpy(&entry, buf, sizeof entry);
        if (!visit(entry)) return true;
    }
}

// The trimmed text, or null when nothing is left.
const char *trimmedOrNull(const char *in, StringBuffer &holder) {
    // The returned pointer is into holder, which must outlive its use. A blank name becomes null,
    // which CryptoAPI takes as a request for the default, unlike an empty string.
    if (!in || !holder.append(in)) return nullptr;
    holder.trimWhitespace();
    return holder.getSize() ? holder.getString() : nullptr;
}

// CryptAcquireContextA with the names in the process code page.
bool cryptAcquireContextUtf8(HCRYPTPROV &prov, const char *container, const char *provider, DWORD type, DWORD flags,
                             LogBase &log) {
    // These own the converted names, so they have to live until the call below returns. A null
    // name is passed on as null and not converted.
    XString c, p;
    if (container && !c.setFromUtf8(container)) return false;
    if (provider && !p.setFromUtf8(provider)) return false;
    prov = 0;
    return cryptLibs().CryptAcquireContextA(&prov, container ? c.getAnsi() : nullptr, provider ? p.getAnsi() : nullptr,
                                            type, flags, log) != 0;
}

// Takes over the handle: it ends up either owned by the returned CryptoSP or, when the allocation
// fails, released here.
CryptoSP *wrapContext(HCRYPTPROV prov, LogBase &log) {
    if (!prov) {
        log.logError("Failed.");
        return nullptr;
    }
    CryptoSP *sp = new (std::nothrow) CryptoSP(prov);
    if (!sp) (void)cryptLibs().CryptReleaseContext(prov, 0, log);
    return sp;
}

// A little-endian field of the blob as a minimal unsigned INTEGER.
bool appendBlobInteger(Asn1 &seq, ByteReader &r, uint64_t width) {
    DataBuffer be;
    be.setSecure(true);
    ByteReader field;
    if (!r.getBytes(width, field)) return false;
    const uint8_t *p = field.data();
    // The blob pads each field to a fixed width, and the padding zeros are at the end because the
    // low byte comes first. The bytes 01 00 01 00 shrink to three and are appended reversed as 01
    // 00 01. One byte is always kept, so a zero value stays a single 00.
    size_t n = field.remaining();
    while (n > 1 && p[n - 1] == 0) // leading zeros of the big-endian value
        --n;
    for (size_t i = n; i > 0; --i)
        if (!be.appendByte(p[i - 1])) return false;
    return seq.appendSubItem(Asn1::newIntegerUnsigned(be.getData(), be.getSize()));
}

} // namespace

CryptoSP::~CryptoSP() {
    if (!m_handle) return;
    // A destructor has no caller's log to write to. The release goes through the libraries current
    // at this moment, so under ScopedCryptLibs the object must end inside the scope that opened
    // its handle.
    LogNull quiet;
    (void)cryptLibs().CryptReleaseContext(m_handle, 0, quiet);
}

CryptoSP *acquireCSP(const char *providerName, uint32_t providerType, const char *keyContainer, bool machineKeyset,
                     bool verifyContext, LogBase &log) {
    LogContextExitor ctx(log, "acquireCSP");
    log.logDataStr("providerName", providerName ? providerName : "");
    log.logDataStr("keyContainer", keyContainer ? keyContainer : "");
    log.logDataBool("verifyContext", verifyContext);
    log.logDataBool("machineKeyset", machineKeyset);
    log.logDataHex("providerType", providerType);

    StringBuffer provHolder, containerHolder;
    const char *provider = trimmedOrNull(providerName, provHolder);
    const char *container = trimmedOrNull(keyContainer, containerHolder);
    DWORD flags = machineKeyset ? CRYPT_MACHINE_KEYSET : 0;
    if (verifyContext) {
        // A verify context has no persisted keys, and CryptoAPI wants the container name null with
        // this flag, so the caller's container is ignored here.
        container = nullptr;
        flags |= CRYPT_VERIFYCONTEXT;
    }
    HCRYPTPROV prov = 0;
    if (cryptAcquireContextUtf8(prov, container, provider, providerType, flags, log)) return wrapContext(prov, log);
    log.logLastWindowsError();
    const DWORD err = getLastError();
    // These two errors say that the key container is missing, so the second attempt creates it.
    // Asking for an unknown container therefore leaves a new, empty one behind; other errors do
    // not lead to creation.
    if (err == NTE_BAD_KEYSET || err == NTE_KEYSET_NOT_DEF) {
        log.logInfo("Retry with new keyset...");
        if (cryptAcquireContextUtf8(prov, container, provider, providerType, flags | CRYPT_NEWKEYSET, log))
            return wrapContext(prov, log);
    }
    log.logError("Failed");
    return nullptr;
}

CryptoAlg *CryptoSP::chooseEncryptionAlg(LogBase &log) {
    PROV_ENUMALGS chosen = {};
    int best = 0;
    // The visitor always continues, so the whole list is compared; on equal scores the earlier
    // entry stays. If the walk breaks off with an error, the method returns null even when a
    // candidate was already found.
    const bool ok = enumAlgorithms(m_handle, log, [&](const PROV_ENUMALGS &e) {
        const int score = algorithmScore(e.aiAlgid);
        // An unlisted encryption algorithm only fills an empty choice.
        if (score > best && (score > 1 || best == 0)) {
            chosen = e;
            best = score;
        }
        return true;
    });
    if (!ok || best == 0) return nullptr;
    CryptoAlg *alg = new (std::nothrow) CryptoAlg(chosen.aiAlgid, chosen.dwBitLen);
    // The reported length is capped at the array size, and strnlen then stops at a terminator
    // inside it, so the name is read correctly whether or not dwNameLen counts the terminator.
    const uint32_t nameLen = chosen.dwNameLen < sizeof chosen.szName ? chosen.dwNameLen : sizeof chosen.szName;
    if (alg && alg->name().appendN(chosen.szName, static_cast<uint32_t>(strnlen(chosen.szName, nameLen)))) return alg;
    delete alg;
    return nullptr;
}

// The name decides, not the id, which only has to be of an encryption class. For AES the bit
// length picks the OID, and whatever is neither 128 nor 192 gets the last one. An unknown name
// still fills oid with a fallback but answers false, whereas a non-encryption id leaves it empty,
// so callers must go by the result and not by whether oid has text.
bool CryptoAlg::toOid(StringBuffer &oid) const {
    oid.clear();
    if (!isEncryptionClass(m_algId)) return false;
    const char *found = nullptr;
    if (m_name.equalsIgnoreCase("des"))
        found = "1.3.14.3.2.7";
    else if (m_name.equalsIgnoreCase("3des") || m_name.equalsIgnoreCase("3DES TWO KEY"))
        found = "1.2.840.113549.3.7";
    else if (m_name.equalsIgnoreCase("rc2"))
        found = "1.2.840.113549.3.2";
    else if (m_name.endsWith("c4") || m_name.endsWith("C4"))
        found = "1.2.840.113549.3.4";
    else if (m_name.equalsIgnoreCase("GOST 28147-89"))
        found = "1.2.643.2.2.21";
    else if (m_name.equalsIgnoreCase("aes") || m_name.equalsIgnoreCase("aes 128") ||
             m_name.equalsIgnoreCase("aes 192") || m_name.equalsIgnoreCase("aes 256"))
        found = m_bitLength == 128   ? "2.16.840.1.101.3.4.1.2"
                : m_bitLength == 192 ? "2.16.840.1.101.3.4.1.22"
                                     : "2.16.840.1.101.3.4.1.42";
    (void)oid.append(found ? found : "1.2.840.113549.3.2");
    return found != nullptr;
}

bool cryptoKeyExport(HCRYPTKEY key, DataBuffer &der, bool &notExportable, LogBase &log) {
    LogContextExitor ctx(log, "cryptoKeyExport");
    der.secureClear();
    notExportable = false;
    if (!key) {
        log.logError("No key");
        return false;
    }
    CryptLibraries &libs = cryptLibs();
    // A null buffer asks only for the size. This query is also where a refusal to export shows up,
    // so the reasons are told apart here.
    DWORD size = 0;
    if (!libs.CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size, log)) {
        // Set for every failure of the size query, whatever the error; later failures leave it
        // false.
        notExportable = true;
        // Read before any logging, which might itself change the thread's last error.
        const DWORD err = getLastError();
        switch (err) {
        case ERROR_INVALID_PARAMETER:
            log.logLastWindowsError();
            log.logError("(warning) Cannot export private key blob (10)");
            break;
        case E_NOTIMPL:
            log.logLastWindowsError();
            log.logError("Unable access/export private key (on smart card?)");
            break;
        case NTE_BAD_KEY:
            log.logLastWindowsError();
            log.logError("(warning) Cannot export private key blob (bad key error)");
            break;
        case NTE_BAD_TYPE:
            log.logError("(warning) Cannot access private key because it may be on a smart card or usb token.");
            break;
        case NTE_BAD_KEY_STATE:
            log.logError("(warning) Cannot access private key because when installed, it was not marked as "
                         "exportable.");
            log.logError("(optional) Re-install the certificate and private key from a PFX.");
            log.logError("(optional) Make sure to mark the key as exportable.");
            break;
        default:
            log.logLastWindowsError();
            log.logError("Failed to access private key blob (7)");
            break;
        }
        return false;
    }
    DataBuffer blob;
    blob.setSecure(true);
    if (!blob.ensureCapacity(size)) return false;
    // The second call overwrites size with the length written, so the capacity is kept to reject a
    // result that claims more than the buffer holds.
    const DWORD room = size;
    if (!libs.CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.getData(), &size, log) || size > room) {
        log.logLastWindowsError();
        log.logError("Failed to access private key blob (8)");
        return false;
    }
    return privateKeyBlobToDer(blob.getData(), size, der, log);
}

bool privateKeyBlobToDer(const uint8_t *blob, uint32_t n, DataBuffer &der, LogBase &log) {
    LogContextExitor ctx(log, "privateKeyBlobToDer");
    der.setSecure(true);
    der.secureClear();
    // A null blob is read as an empty one and ends in the "too short" error below.
    ByteReader r(blob, blob ? n : 0);
    uint8_t magic[4];
    uint32_t bits = 0, exponent = 0;
    // Skips the 8-byte blob header; the RSA header after it holds the magic, the bit length and
    // the public exponent, 20 bytes in all.
    if (!r.skip(8) || !r.copyBytes(magic, 4) || !r.getU32LE(bits) || !r.getU32LE(exponent)) {
        log.logError("Private key blob is too short.");
        return false;
    }
    if (std::memcmp(magic, "RSA2", 4) != 0) {
        log.logError("Not an RSA private key blob.");
        return false;
    }
    if (bits == 0 || bits > 16384) {
        log.logError("Invalid RSA key size in private key blob.");
        log.logDataUint("bitLength", bits);
        return false;
    }
    // Modulus and d take w8 bytes each, the five prime-related fields w16 each, both rounded up.
    // For 2048 bits that is 256 and 128, so 2 * 256 + 5 * 128 = 1152 bytes must remain.
    const uint64_t w8 = (uint64_t{bits} + 7) / 8, w16 = (uint64_t{bits} + 15) / 16;
    if (r.remaining() < 2 * w8 + 5 * w16) {
        log.logError("Private key blob is too short.");
        return false;
    }
    // The exponent as the little-endian field it was.
    const uint8_t eLe[4] = {static_cast<uint8_t>(exponent), static_cast<uint8_t>(exponent >> 8),
                            static_cast<uint8_t>(exponent >> 16), static_cast<uint8_t>(exponent >> 24)};
    ByteReader eReader(eLe, 4);

    RcRef<Asn1> seq(Asn1::newSequence());
    ByteReader modulus;
    if (!seq || !seq->appendSubItem(Asn1::newInteger(0)) || !r.getBytes(w8, modulus)) return false;
    // The DER sequence wants d before the primes, but the blob stores it last. This copy keeps its
    // place at the first prime while r jumps over all five fields to reach d.
    ByteReader primes = r; // prime1, prime2, exponent1, exponent2, coefficient, then d
    ByteReader d;
    if (!r.skip(5 * w16) || !r.getBytes(w8, d)) return false;
    bool ok =
        appendBlobInteger(*seq, modulus, w8) && appendBlobInteger(*seq, eReader, 4) && appendBlobInteger(*seq, d, w8);
    // The five fields already stand in the order the sequence needs, so each call just consumes
    // the next w16 bytes.
    for (int i = 0; ok && i < 5; ++i)
        ok = appendBlobInteger(*seq, primes, w16);
    if (!ok || !encodeKeyDer(*seq, der, log)) {
        // Leaves no partly written key in the caller's buffer on failure.
        der.secureClear();
        log.logError("Failed to encode the RSA private key.");
        return false;
    }
    return true;
}

} // namespace sarvik
