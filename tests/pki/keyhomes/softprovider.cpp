/*
 * Emulates for tests the Windows certificate and key functions of crypt32, advapi32, ncrypt and
 * bcrypt, leaving the real cryptography to the openssl command line. A SoftProvider plays the
 * library loader: loadLibrary and getProcAddress hand out the free functions below, and these
 * reach back to it through a global pointer, so one must be alive while they run. Tests first add
 * certificates, algorithms and queued failures. A typical function then records its call, takes a
 * queued failure if there is one, looks up its handle and answers. Handles of the different APIs
 * are numbers in one table, while certificate contexts are reference counted apart, so leaks of
 * both can be seen.
 */
#include "pki/keyhomes/softprovider.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "platform/os/errortext.h"

namespace keyprov {

using namespace platform;

namespace {

// The provider the free functions talk to. The constructor swaps itself in and the destructor puts
// the previous one back, so nested providers work as long as they end in the reverse order of
// their creation.
std::atomic<SoftProvider *> g_current{nullptr};
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Dereferences without a check: calling a table function while no SoftProvider exists is a null
// dereference.
SoftProvider &sp() {
    return *SoftProvider::current();
}

// Keeps the low byte of each UTF-16 unit, which is right for ASCII text only. A null pointer gives
// an empty string, so callers cannot tell null from empty.
std::string utf16ToAscii(const char16_t *s) {
    std::string out;
    for (; s && *s; ++s)
        out += static_cast<char>(*s);
    return out;
}

// A failure the test asked for: the last error set, FALSE.
BOOL injected(const char *fn) {
    // TRUE means "carry on". A queued 0 uses up its place in the queue and lets that call succeed,
    // so failNext("CryptExportKey", {0, 5}) passes the first export and fails the second with last
    // error 5.
    uint32_t code = 0;
    if (!sp().takeFailure(fn, code) || code == 0) return TRUE; // 0: this call goes through
    setLastError(code);
    return FALSE;
}

// The value of a parameter in the two-call protocol: the size alone, or the bytes.
BOOL giveParam(const std::vector<uint8_t> &value, void *data, DWORD *size) {
    if (data) {
        if (*size < value.size()) {
            setLastError(234); // ERROR_MORE_DATA
            return FALSE;
        }
        std::memcpy(data, value.data(), value.size());
    }
    *size = static_cast<DWORD>(value.size());
    return TRUE;
}

// What a PCCERT_CONTEXT from this double really points to. Code under test sees only the
// CERT_CONTEXT base; the functions here cast back to reach the rest. der owns the bytes that
// pbCertEncoded points at, so it must not change after creation, and key is the index of the
// matching entry in m_keys, or -1 for a certificate nobody added.
struct SoftContext : CERT_CONTEXT {
    std::vector<uint8_t> der;
    int key = -1;
};

// ---- crypt32 ----

PCCERT_CONTEXT WINAPI_CertCreateCertificateContext(DWORD, const BYTE *der, DWORD n) {
    sp().record("CertCreateCertificateContext", 0);
    return sp().createContext(der, n);
}
PCCERT_CONTEXT WINAPI_CertDuplicateCertificateContext(PCCERT_CONTEXT c) {
    return sp().duplicateContext(c);
}
BOOL WINAPI_CertFreeCertificateContext(PCCERT_CONTEXT c) {
    return sp().freeContext(c);
}
BOOL WINAPI_CertGetCertificateContextProperty(PCCERT_CONTEXT c, DWORD prop, void *data, DWORD *size) {
    sp().record("CertGetCertificateContextProperty", prop);
    if (!injected("CertGetCertificateContextProperty")) return FALSE;
    // Gives -1 both for an unknown certificate and for one added without its key, so in either
    // case the property is reported as not found.
    const int k = sp().keyOfContext(c);
    if (prop != CERT_KEY_PROV_INFO_PROP_ID || k < 0) {
        setLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    // The layout is built once per key and cached, so the size-only call and the call that fills
    // the buffer agree on the length.
    const std::vector<uint8_t> &layout = sp().keyProvInfo(k);
    if (!data) {
        *size = static_cast<DWORD>(layout.size());
        return TRUE;
    }
    if (*size < layout.size()) {
        setLastError(234); // ERROR_MORE_DATA
        return FALSE;
    }
    // The record's texts follow it in the caller's buffer, which its pointers name.
    std::memcpy(data, layout.data(), layout.size());
    // The two name pointers still hold offsets from the start of the record. They are patched in a
    // local copy, since the caller's buffer is plain bytes with no promised alignment: an offset N
    // becomes base + N, inside the same buffer. The names are therefore valid only as long as that
    // buffer.
    CRYPT_KEY_PROV_INFO info;
    std::memcpy(&info, data, sizeof info);
    auto *base = static_cast<uint8_t *>(data);
    info.pwszContainerName = reinterpret_cast<LPWSTR>(base + reinterpret_cast<uintptr_t>(info.pwszContainerName));
    info.pwszProvName = reinterpret_cast<LPWSTR>(base + reinterpret_cast<uintptr_t>(info.pwszProvName));
    std::memcpy(data, &info, sizeof info);
    *size = static_cast<DWORD>(layout.size());
    return TRUE;
}
BOOL WINAPI_CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT c, DWORD flags, void *,
                                              HCRYPTPROV_OR_NCRYPT_KEY_HANDLE *key, DWORD *keySpec, BOOL *callerFree) {
    sp().record("CryptAcquireCertificatePrivateKey", flags);
    if (!injected("CryptAcquireCertificatePrivateKey")) return FALSE;
    const int k = sp().keyOfContext(c);
    if (k < 0) {
        setLastError(CRYPT_E_NO_KEY_PROPERTY);
        return FALSE;
    }
    const SoftKey &sk = sp().key(k);
    // The key's kind decides the kind of handle given out, and so how it has to be closed: a CNG
    // key through NCryptFreeObject, a CryptoAPI one through CryptReleaseContext. callerFree is
    // TRUE for both, and a handle left open shows up in openHandles().
    const bool cng = sk.keySpec == CERT_NCRYPT_KEY_SPEC;
    if (cng && !(flags & (CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG |
                          CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG))) {
        setLastError(0x80090029); // NTE_NOT_SUPPORTED: a CNG key for a caller that takes none
        return FALSE;
    }
    *key = sp().newHandle({cng ? SoftProvider::Handle::kCngKey : SoftProvider::Handle::kCapiProv, k, sk.provider});
    *keySpec = sk.keySpec;
    *callerFree = TRUE;
    return TRUE;
}

// The signer certificates openssl cms finds in a signature (in signer order, as DER); false when
// the signature does not verify.
bool cmsSigners(const BYTE *sig, DWORD sigLen, const BYTE *content, DWORD contentLen, std::vector<uint8_t> *decoded,
                std::vector<std::vector<uint8_t>> &signers) {
    // The work files live in a temporary folder of this call's own. -noverify skips only the check
    // of the certificate chain, so test certificates without a trusted root pass while the
    // signature itself is still checked.
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp.file("sig"), std::string(reinterpret_cast<const char *>(sig), sigLen));
    std::string cmd = "openssl cms -verify -noverify -binary -inform DER -in " + tmp.file("sig") + " -signer " +
                      tmp.file("signers.pem") + " -out " + tmp.file("out");
    // Only a detached signature needs its content supplied; without it openssl takes the content
    // from inside the message.
    if (content) {
        testsupport::writeFile(tmp.file("content"), std::string(reinterpret_cast<const char *>(content), contentLen));
        cmd += " -content " + tmp.file("content");
    }
    int rc = 0;
    testsupport::runCommand(cmd + " 2>/dev/null", &rc);
    if (rc != 0) return false;
    if (decoded) *decoded = bytesOfFile(tmp.file("out"));
    const std::string pem = testsupport::readFile(tmp.file("signers.pem"));
    const std::string end = "-----END CERTIFICATE-----";
    // Cuts the PEM file after each END line and converts the pieces one at a time, because openssl
    // x509 reads just the first certificate of its input. With two signers the first piece runs
    // from 0 to the end of the first marker, and the second starts right there, with the line
    // break that openssl skips.
    size_t from = 0;
    for (size_t at = pem.find(end); at != std::string::npos; at = pem.find(end, from)) {
        testsupport::writeFile(tmp.file("one.pem"), pem.substr(from, at + end.size() - from) + "\n");
        testsupport::runCommand("openssl x509 -in " + tmp.file("one.pem") + " -outform DER -out " +
                                tmp.file("one.der"));
        signers.push_back(bytesOfFile(tmp.file("one.der")));
        from = at + end.size();
    }
    return true;
}

constexpr DWORD kBadSignature = 0x80096010; // TRUST_E_BAD_DIGEST

BOOL WINAPI_CryptVerifyMessageSignature(CRYPT_VERIFY_MESSAGE_PARA *, DWORD index, const BYTE *blob, DWORD size,
                                        BYTE *decoded, DWORD *decodedSize, PCCERT_CONTEXT *signer) {
    sp().record("CryptVerifyMessageSignature", index);
    if (!injected("CryptVerifyMessageSignature")) return FALSE;
    std::vector<uint8_t> content;
    std::vector<std::vector<uint8_t>> signers;
    // An index past the last signer is reported here as a bad signature, whereas the detached
    // variant below answers CRYPT_E_NO_SIGNER.
    if (!cmsSigners(blob, size, nullptr, 0, &content, signers) || signers.size() <= index) {
        setLastError(kBadSignature);
        return FALSE;
    }
    // The content goes out before the signer's context is made, so a buffer that is too small does
    // not leave behind a context the caller never received.
    if (!giveParam(content, decoded, decodedSize)) return FALSE;
    // Each successful call with signer given makes a new context that the caller must free, and
    // that includes a call asking only for the size.
    if (signer) *signer = sp().createContext(signers[index].data(), static_cast<uint32_t>(signers[index].size()));
    return TRUE;
}

BOOL WINAPI_CryptVerifyDetachedMessageSignature(CRYPT_VERIFY_MESSAGE_PARA *, DWORD index, const BYTE *sig, DWORD sigLen,
                                                DWORD count, const BYTE *parts[], DWORD sizes[],
                                                PCCERT_CONTEXT *signer) {
    sp().record("CryptVerifyDetachedMessageSignature", index);
    if (!injected("CryptVerifyDetachedMessageSignature")) return FALSE;
    std::vector<std::vector<uint8_t>> signers;
    // Handles content in one piece only. The count is tested first, so parts[0] is not read when
    // there are no parts.
    if (count != 1 || !cmsSigners(sig, sigLen, parts[0], sizes[0], nullptr, signers)) {
        setLastError(kBadSignature);
        return FALSE;
    }
    if (index >= signers.size()) {
        setLastError(CRYPT_E_NO_SIGNER);
        return FALSE;
    }
    if (signer) *signer = sp().createContext(signers[index].data(), static_cast<uint32_t>(signers[index].size()));
    return TRUE;
}

// The two structures the code encodes: an OCTET STRING and RC2-CBC parameters (RFC 8018 B.2.3).
BOOL WINAPI_CryptEncodeObject(DWORD, LPCSTR type, const void *info, BYTE *out, DWORD *size) {
    std::vector<uint8_t> der;
    // Compared as a pointer, and before the strcmp below: Windows passes predefined structure
    // types as small integers cast to LPCSTR, which strcmp would try to read as an address.
    if (type == x509OctetString()) {
        const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(info);
        // The length is written as a single DER byte, which holds for contents of up to 127 bytes.
        der = {0x04, static_cast<uint8_t>(blob->cbData)};
        der.insert(der.end(), blob->pbData, blob->pbData + blob->cbData);
    } else if (std::strcmp(type, "1.2.840.113549.3.2") == 0) {
        const auto *rc2 = static_cast<const CRYPT_RC2_CBC_PARAMETERS *>(info);
        // A SEQUENCE of the version as a two-byte INTEGER and the 8-byte IV as an OCTET STRING: 4
        // + 10 = 14 bytes, hence 0x0e. Version 160 gives 30 0e 02 02 00 a0 04 08 and the IV; the
        // leading 00 keeps the INTEGER positive.
        der = {0x30, 0x0e, 0x02, 0x02, static_cast<uint8_t>(rc2->dwVersion >> 8), static_cast<uint8_t>(rc2->dwVersion),
               0x04, 0x08};
        // DER wants the shortest INTEGER, so below 0x80 one byte is enough and the SEQUENCE
        // shrinks to 13: version 58 gives 30 0d 02 01 3a 04 08 and the IV.
        if (rc2->dwVersion < 0x80) der = {0x30, 0x0d, 0x02, 0x01, static_cast<uint8_t>(rc2->dwVersion), 0x04, 0x08};
        der.insert(der.end(), rc2->rgbIV, rc2->rgbIV + 8);
    } else {
        setLastError(0x80092002); // CRYPT_E_BAD_ENCODE
        return FALSE;
    }
    // Recorded only once the encoding is done, so that tests can compare the exact DER in hex. An
    // unsupported type therefore leaves no record, and the size-only call leaves one of its own.
    sp().record("CryptEncodeObject", 0, testsupport::toHex(der));
    return giveParam(der, out, size);
}

// openssl cms -encrypt for the recipients' certificates with the cipher of the OID.
BOOL WINAPI_CryptEncryptMessage(CRYPT_ENCRYPT_MESSAGE_PARA *para, DWORD count, PCCERT_CONTEXT recipients[],
                                const BYTE *data, DWORD size, BYTE *out, DWORD *outSize) {
    // The recorded number is the count of recipients and the text is the cipher's OID, so a test
    // can check both without opening the message.
    const std::string oid = para->ContentEncryptionAlgorithm.pszObjId;
    sp().record("CryptEncryptMessage", count, oid);
    if (!injected("CryptEncryptMessage")) return FALSE;
    static const struct {
        const char *oid, *cipher;
    } kCiphers[] = {{"2.16.840.1.101.3.4.1.42", "-aes256"},
                    {"2.16.840.1.101.3.4.1.22", "-aes192"},
                    {"2.16.840.1.101.3.4.1.2", "-aes128"},
                    {"1.2.840.113549.3.7", "-des3"}};
    // Stays null for an OID outside the table, which is answered as a bad algorithm before any
    // file is written.
    const char *cipher = nullptr;
    for (const auto &c : kCiphers)
        if (oid == c.oid) cipher = c.cipher;
    if (!cipher) {
        setLastError(NTE_BAD_ALGID);
        return FALSE;
    }
    testsupport::TempDir tmp;
    std::string cmd = std::string("openssl cms -encrypt -binary -outform DER ") + cipher + " -in " + tmp.file("in") +
                      " -out " + tmp.file("out");
    testsupport::writeFile(tmp.file("in"), std::string(reinterpret_cast<const char *>(data), size));
    // Each recipient's DER is written out and converted to PEM, as r0.der and r0.der.pem for the
    // first, and the PEM names are appended last, where openssl cms -encrypt expects its recipient
    // certificates.
    for (DWORD i = 0; i < count; ++i) {
        const std::string der = tmp.file("r" + std::to_string(i) + ".der");
        testsupport::writeFile(der, std::string(reinterpret_cast<const char *>(recipients[i]->pbCertEncoded),
                                                recipients[i]->cbCertEncoded));
        testsupport::runCommand("openssl x509 -inform DER -in " + der + " -out " + der + ".pem");
        cmd += " " + der + ".pem";
    }
    int rc = 0;
    testsupport::runCommand(cmd + " 2>/dev/null", &rc);
    // A failed run and an empty output are treated alike. The message is encrypted anew on each
    // call, so the size-only call and the one that fetches the bytes do not see the same
    // ciphertext.
    const std::vector<uint8_t> msg = rc == 0 ? bytesOfFile(tmp.file("out")) : std::vector<uint8_t>();
    if (msg.empty()) {
        setLastError(NTE_FAIL);
        return FALSE;
    }
    // A real provider's envelope has one size; this one's random parts keep the length too.
    return giveParam(msg, out, outSize);
}

// ---- crypt32: the "MY" stores and message decryption ----

constexpr DWORD kNoDecryptCert = 0x8009200C;  // CRYPT_E_NO_DECRYPT_CERT
constexpr DWORD kInvalidMsgType = 0x80091004; // CRYPT_E_INVALID_MSG_TYPE
constexpr DWORD kNotDecrypted = 0x80091019;   // CRYPT_E_NOT_DECRYPTED

HCERTSTORE WINAPI_CertOpenStore(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD flags, const void *para) {
    const std::string name = utf16ToAscii(static_cast<const char16_t *>(para));
    sp().record("CertOpenStore", flags, name);
    if (!injected("CertOpenStore")) return nullptr;
    // Only "MY" has contents. Another name gets location 0, which opens without error but
    // enumerates as empty. The location bits travel in the handle's alg field, where
    // storeLocation() reads them.
    const uint32_t location =
        name == "MY" ? flags & (CERT_SYSTEM_STORE_CURRENT_USER | CERT_SYSTEM_STORE_LOCAL_MACHINE) : 0;
    return reinterpret_cast<HCERTSTORE>(sp().newHandle({SoftProvider::Handle::kStore, -1, name, location}));
}
BOOL WINAPI_CertCloseStore(HCERTSTORE store, DWORD flags) {
    sp().record("CertCloseStore", flags);
    return sp().closeHandle(reinterpret_cast<uintptr_t>(store), SoftProvider::Handle::kStore);
}
// Gives 0 for a handle that is closed or is not a store, and nextInStore() finds nothing for
// location 0, so a bad store behaves like an empty one.
uint32_t storeLocation(HCERTSTORE store) {
    const SoftProvider::Handle *h = sp().handle(reinterpret_cast<uintptr_t>(store));
    return h && h->kind == SoftProvider::Handle::kStore ? h->alg : 0;
}
// Makes a fresh context with a count of one for entry i; whoever receives it has to free it.
PCCERT_CONTEXT contextOf(int i) {
    const std::vector<uint8_t> der = sp().certDer(i);
    return sp().createContext(der.data(), static_cast<uint32_t>(der.size()));
}
PCCERT_CONTEXT WINAPI_CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev) {
    // The position is carried by the previous context itself, so its index must be read before the
    // next line frees it and perhaps deletes it.
    const int after = prev ? static_cast<const SoftContext *>(prev)->key : -1;
    // As in CryptoAPI, the enumeration takes over prev. A caller looping to the end frees nothing;
    // one that stops early must free the context it holds.
    if (prev) sp().freeContext(prev);
    const int next = sp().nextInStore(storeLocation(store), after);
    if (next < 0) {
        setLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    return contextOf(next);
}

// The recipient this double hands out as CMSG_RECIPIENT_INFO_PARAM: in place of a decoded
// CERT_INFO, the recipient certificate's length and DER, which only this double reads back.
std::vector<uint8_t> recipientInfo(int i) {
    const std::vector<uint8_t> der = sp().certDer(i);
    std::vector<uint8_t> out(4);
    // The length is stored in the machine's own byte order, as the reader below copies it back the
    // same way in the same process.
    const uint32_t n = static_cast<uint32_t>(der.size());
    std::memcpy(out.data(), &n, 4);
    out.insert(out.end(), der.begin(), der.end());
    return out;
}
PCCERT_CONTEXT WINAPI_CertGetSubjectCertificateFromStore(HCERTSTORE store, DWORD, CERT_INFO *info) {
    sp().record("CertGetSubjectCertificateFromStore", 0);
    if (!injected("CertGetSubjectCertificateFromStore")) return nullptr;
    // info must be the bytes CryptMsgGetParam gave for CMSG_RECIPIENT_INFO_PARAM; a genuine
    // CERT_INFO would be misread here. The first 4 bytes are the length n and the next n are the
    // certificate.
    const auto *bytes = reinterpret_cast<const uint8_t *>(info);
    uint32_t n = 0;
    std::memcpy(&n, bytes, 4);
    const std::vector<uint8_t> wanted(bytes + 4, bytes + 4 + n);
    const uint32_t location = storeLocation(store);
    // Only certificates in this store's location are compared, so one that exists solely in the
    // other location ends as not found.
    for (int i = sp().nextInStore(location, -1); i >= 0; i = sp().nextInStore(location, i))
        if (sp().certDer(i) == wanted) return contextOf(i);
    setLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

// CryptDecryptMessage: the first certificate with a key, in the stores in the order given, that
// the message names as a recipient decrypts it.
BOOL WINAPI_CryptDecryptMessage(CRYPT_DECRYPT_MESSAGE_PARA *para, const BYTE *blob, DWORD size, BYTE *out,
                                DWORD *outSize, PCCERT_CONTEXT *exchange) {
    // The recorded number is how many stores the caller passed.
    sp().record("CryptDecryptMessage", para->cCertStore);
    if (!injected("CryptDecryptMessage")) return FALSE;
    // Takes a copy, as cmsDecrypt() wants a vector; the same copy serves each attempt below.
    const std::vector<uint8_t> msg(blob, blob + size);
    for (DWORD s = 0; s < para->cCertStore; ++s) {
        const uint32_t location = storeLocation(para->rghCertStore[s]);
        for (int i = sp().nextInStore(location, -1); i >= 0; i = sp().nextInStore(location, i)) {
            std::vector<uint8_t> plain;
            // hasKey() comes first because it is cheap, while each cmsDecrypt() starts openssl. A
            // certificate that is not a recipient merely fails to decrypt, and the search goes on.
            if (!sp().hasKey(i) || !sp().cmsDecrypt(i, msg, plain)) continue;
            // Once a certificate has opened the message, a buffer that is too small ends the call;
            // no other certificate is tried. The size-only call also does the full decryption,
            // since the size is that of the plaintext.
            if (!giveParam(plain, out, outSize)) return FALSE;
            if (exchange) *exchange = contextOf(i);
            return TRUE;
        }
    }
    setLastError(kNoDecryptCert);
    return FALSE;
}

// Returns null for a closed handle or one of another kind, so the message functions answer
// E_INVALIDARG instead of using foreign data.
SoftProvider::Handle *messageOf(HCRYPTMSG msg) {
    SoftProvider::Handle *h = sp().mutableHandle(reinterpret_cast<uintptr_t>(msg));
    return h && h->kind == SoftProvider::Handle::kMsg ? h : nullptr;
}
HCRYPTMSG WINAPI_CryptMsgOpenToDecode(DWORD, DWORD flags, DWORD, HCRYPTPROV_LEGACY, CERT_INFO *, CMSG_STREAM_INFO *) {
    sp().record("CryptMsgOpenToDecode", flags);
    if (!injected("CryptMsgOpenToDecode")) return nullptr;
    // The new message is empty: CryptMsgUpdate fills its data, and CryptMsgControl must decrypt it
    // before the content can be read.
    return reinterpret_cast<HCRYPTMSG>(sp().newHandle({SoftProvider::Handle::kMsg}));
}
BOOL WINAPI_CryptMsgUpdate(HCRYPTMSG msg, const BYTE *data, DWORD size, BOOL final) {
    sp().record("CryptMsgUpdate", static_cast<uint32_t>(final));
    if (!injected("CryptMsgUpdate")) return FALSE;
    SoftProvider::Handle *h = messageOf(msg);
    if (!h) {
        setLastError(E_INVALIDARG);
        return FALSE;
    }
    // Pieces are only collected. Nothing is parsed here, not even when final is set, so a
    // malformed message shows up later, in CryptMsgGetParam or CryptMsgControl.
    h->data.insert(h->data.end(), data, data + size);
    return TRUE;
}
// The message's content type as the OID's DER bytes after the outer SEQUENCE's header.
bool isEnveloped(const std::vector<uint8_t> &msg) {
    // The complete DER of OID 1.2.840.113549.1.7.3, enveloped data: tag 06, length 09 and nine
    // bytes of value.
    static const uint8_t kEnvelopedOid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x03};
    // Ensures at least 13 bytes, so that reading msg[1] below is within bounds.
    if (msg.size() < 2 + sizeof kEnvelopedOid || msg[0] != 0x30) return false;
    // Finds where the outer header ends. Below 0x80 the length is one byte and the header is 2
    // bytes; otherwise the low 7 bits count the length bytes that follow, so 30 82 04 00 gives 2 +
    // 2 = 4. The indefinite form 0x80 gives 2, which is right as well.
    const size_t header = msg[1] < 0x80 ? 2 : 2 + (msg[1] & 0x7f);
    return msg.size() >= header + sizeof kEnvelopedOid &&
           std::memcmp(msg.data() + header, kEnvelopedOid, sizeof kEnvelopedOid) == 0;
}
BOOL WINAPI_CryptMsgGetParam(HCRYPTMSG msg, DWORD param, DWORD index, void *data, DWORD *size) {
    sp().record("CryptMsgGetParam", param);
    // Failures are queued per parameter: for param 2 the name to give failNext() is
    // "CryptMsgGetParam 2". The recorded call has the plain function name, with the parameter as
    // its number.
    if (!injected(("CryptMsgGetParam " + std::to_string(param)).c_str())) return FALSE;
    SoftProvider::Handle *h = messageOf(msg);
    if (!h) {
        setLastError(E_INVALIDARG);
        return FALSE;
    }
    const bool enveloped = isEnveloped(h->data);
    switch (param) {
    case CMSG_TYPE_PARAM: {
        // The type is handed out as the raw bytes of a DWORD, through the same two-call protocol
        // as the longer values.
        const DWORD type = enveloped ? CMSG_ENVELOPED : 2; // else say signed
        return giveParam(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(&type),
                                              reinterpret_cast<const uint8_t *>(&type) + sizeof type),
                         data, size);
    }
    case CMSG_INNER_CONTENT_TYPE_PARAM: {
        // The string goes out with its terminating zero, as callers read the buffer as a C string.
        const std::string oid = "1.2.840.113549.1.7.1";
        return giveParam(std::vector<uint8_t>(oid.c_str(), oid.c_str() + oid.size() + 1), data, size);
    }
    // Location ~0u matches both the user's and the machine's certificates, so no store is needed.
    // Only index 0 is answered, and only for an enveloped message that one of the added keys
    // opens; otherwise the index counts as invalid.
    case CMSG_RECIPIENT_INFO_PARAM:
        // The recipient is the certificate whose key opens the message.
        for (int i = sp().nextInStore(~0u, -1); enveloped && index == 0 && i >= 0; i = sp().nextInStore(~0u, i)) {
            std::vector<uint8_t> plain;
            if (sp().hasKey(i) && sp().cmsDecrypt(i, h->data, plain)) return giveParam(recipientInfo(i), data, size);
        }
        setLastError(0x80091008); // CRYPT_E_INVALID_INDEX
        return FALSE;
    case CMSG_CONTENT_PARAM:
        // Set by a successful CryptMsgControl, so a caller has to decrypt before asking for the
        // content, even for the size alone.
        if (!h->decrypted) {
            setLastError(kNotDecrypted);
            return FALSE;
        }
        return giveParam(h->plain, data, size);
    default:
        setLastError(kInvalidMsgType);
        return FALSE;
    }
}
BOOL WINAPI_CryptMsgControl(HCRYPTMSG msg, DWORD, DWORD type, const void *para) {
    sp().record("CryptMsgControl", type);
    if (!injected("CryptMsgControl")) return FALSE;
    SoftProvider::Handle *h = messageOf(msg);
    const auto *ctrl = static_cast<const CMSG_CTRL_DECRYPT_PARA *>(para);
    // Only a CryptoAPI provider handle is accepted for decryption. A CNG key handle is in the same
    // table but has another kind, so it is refused as an invalid argument.
    const SoftProvider::Handle *prov = sp().handle(ctrl->hCryptProv);
    if (!h || type != CMSG_CTRL_DECRYPT || !prov || prov->kind != SoftProvider::Handle::kCapiProv) {
        setLastError(E_INVALIDARG);
        return FALSE;
    }
    // A handle from CryptAcquireContextA may carry no key, hence the test for -1. cmsDecrypt()
    // writes the plaintext only when it succeeds, so a failed attempt leaves the message as it was
    // and another key can be tried.
    if (prov->key < 0 || !sp().cmsDecrypt(prov->key, h->data, h->plain)) {
        setLastError(NTE_BAD_KEY);
        return FALSE;
    }
    h->decrypted = true;
    return TRUE;
}
BOOL WINAPI_CryptMsgClose(HCRYPTMSG msg) {
    sp().record("CryptMsgClose", 0);
    return sp().closeHandle(reinterpret_cast<uintptr_t>(msg), SoftProvider::Handle::kMsg);
}

// ---- advapi32 ----

BOOL WINAPI_CryptAcquireContextA(HCRYPTPROV *prov, LPCSTR container, LPCSTR provider, DWORD, DWORD flags) {
    // Recorded as provider|container, with "(null)" spelled out so that tests can tell an omitted
    // name from an empty one.
    std::string text = std::string(provider ? provider : "(null)") + "|" + (container ? container : "(null)");
    sp().record("CryptAcquireContextA", flags, text);
    // Unlike the W variant below, an unknown container is no error here: the handle gets key -1,
    // which is enough to create hashes but makes signing and CryptGetUserKey fail with NTE_NO_KEY.
    if (!injected("CryptAcquireContextA")) return FALSE;
    // Any provider reaches the container (the enhanced AES one reaches the base one's).
    *prov = sp().newHandle(
        {SoftProvider::Handle::kCapiProv, sp().keyByName("", container ? container : ""), provider ? provider : ""});
    return TRUE;
}
BOOL WINAPI_CryptAcquireContextW(HCRYPTPROV *prov, LPCWSTR container, LPCWSTR provider, DWORD, DWORD flags) {
    const std::string c = utf16ToAscii(container), p = utf16ToAscii(provider);
    sp().record("CryptAcquireContextW", flags, p + "|" + c);
    if (!injected("CryptAcquireContextW")) return FALSE;
    // Here the provider must match too, unless it is null or empty, which matches any.
    const int k = sp().keyByName(p, c);
    if (k < 0) {
        setLastError(NTE_BAD_KEYSET);
        return FALSE;
    }
    *prov = sp().newHandle({SoftProvider::Handle::kCapiProv, k, p});
    return TRUE;
}
BOOL WINAPI_CryptReleaseContext(HCRYPTPROV prov, DWORD) {
    sp().record("CryptReleaseContext", 0);
    return sp().closeHandle(prov, SoftProvider::Handle::kCapiProv);
}
BOOL WINAPI_CryptGetProvParam(HCRYPTPROV, DWORD param, BYTE *data, DWORD *size, DWORD flags) {
    sp().record("CryptGetProvParam", flags);
    PROV_ENUMALGS alg;
    uint32_t err = 0;
    // There is no size-only answer: the caller must pass a buffer that holds a whole
    // PROV_ENUMALGS.
    if (param != PP_ENUMALGS || !data || *size < sizeof alg) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One algorithm per call. The position belongs to the SoftProvider and not to the handle, so
    // two enumerations at once would advance each other; CRYPT_FIRST starts again from the
    // beginning.
    if (!sp().enumAlgorithm(flags & CRYPT_FIRST, alg, err)) {
        setLastError(err);
        return FALSE;
    }
    std::memcpy(data, &alg, sizeof alg);
    *size = sizeof alg;
    return TRUE;
}
BOOL WINAPI_CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY *key) {
    sp().record("CryptGetUserKey", keySpec);
    if (!injected("CryptGetUserKey")) return FALSE;
    const SoftProvider::Handle *h = sp().handle(prov);
    // The key handle shares the provider's key index but is an entry of its own, so both have to
    // be closed.
    if (!h || h->key < 0) {
        setLastError(NTE_NO_KEY);
        return FALSE;
    }
    *key = sp().newHandle({SoftProvider::Handle::kCapiKey, h->key});
    return TRUE;
}
BOOL WINAPI_CryptExportKey(HCRYPTKEY key, HCRYPTKEY, DWORD type, DWORD, BYTE *data, DWORD *size) {
    sp().record("CryptExportKey", type);
    if (!injected("CryptExportKey")) return FALSE;
    const SoftProvider::Handle *h = sp().handle(key);
    if (!h || type != PRIVATEKEYBLOB) {
        setLastError(NTE_BAD_KEY);
        return FALSE;
    }
    // Lets tests play a key marked as not exportable: the handle works, and only the export is
    // refused.
    if (!sp().key(h->key).capiExportable) {
        setLastError(NTE_BAD_KEY_STATE);
        return FALSE;
    }
    // The blob is cached with the key, so the size-only call and the following one return the same
    // bytes.
    const std::vector<uint8_t> &blob = sp().keyBlob(h->key);
    return giveParam(blob, data, size);
}
BOOL WINAPI_CryptDestroyKey(HCRYPTKEY key) {
    sp().record("CryptDestroyKey", 0);
    return sp().closeHandle(key, SoftProvider::Handle::kCapiKey);
}
// The digest length and openssl's name of a CryptoAPI hash algorithm; 0 for one the double lacks.
size_t calgLength(ALG_ID alg, std::string *name = nullptr) {
    // The SSL3 entry is an MD5 and a SHA-1 digest joined, 16 + 20 = 36 bytes. It has no openssl
    // name because it is signed without a digest identifier, and CryptSignHashA takes the empty
    // name as the sign for that.
    static const struct {
        ALG_ID alg;
        size_t len;
        const char *name;
    } kAlgs[] = {{CALG_MD5, 16, "md5"},        {CALG_SHA1, 20, "sha1"},      {CALG_SHA_256, 32, "sha256"},
                 {CALG_SHA_384, 48, "sha384"}, {CALG_SHA_512, 64, "sha512"}, {CALG_SSL3_SHAMD5, 36, ""}};
    for (const auto &a : kAlgs)
        if (a.alg == alg) {
            if (name) *name = a.name;
            return a.len;
        }
    return 0;
}

BOOL WINAPI_CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY, DWORD, HCRYPTHASH *hash) {
    sp().record("CryptCreateHash", alg);
    if (!injected("CryptCreateHash")) return FALSE;
    const SoftProvider::Handle *h = sp().handle(prov);
    // SHA-2 is refused when the handle has a key whose capiSha2 is false and the provider is not
    // the enhanced AES one. Code can get past this by opening the same container again under that
    // provider's name, which CryptAcquireContextA allows. A handle without a key is not
    // restricted.
    const bool sha2 = alg == CALG_SHA_256 || alg == CALG_SHA_384 || alg == CALG_SHA_512;
    if (!h || calgLength(alg) == 0 ||
        (sha2 && h->key >= 0 && !sp().key(h->key).capiSha2 &&
         h->provider != "Microsoft Enhanced RSA and AES Cryptographic Provider")) {
        setLastError(NTE_BAD_ALGID);
        return FALSE;
    }
    // Key index, provider and algorithm are copied into the hash handle, so signing later needs
    // only the hash.
    SoftProvider::Handle obj{SoftProvider::Handle::kCapiHash, h->key, h->provider, alg};
    *hash = sp().newHandle(obj);
    return TRUE;
}
BOOL WINAPI_CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE *data, DWORD) {
    SoftProvider::Handle *h = sp().mutableHandle(hash);
    if (!h || param != HP_HASHVAL) {
        setLastError(NTE_BAD_TYPE);
        return FALSE;
    }
    // The caller passes no length, so it follows from the algorithm: data must point to 20 bytes
    // for SHA-1, 32 for SHA-256 and so on.
    h->data.assign(data, data + calgLength(h->alg));
    return TRUE;
}
// PKCS#1 v1.5 through openssl, returned least significant byte first as CryptoAPI does.
BOOL WINAPI_CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR, DWORD flags, BYTE *sig, DWORD *size) {
    sp().record("CryptSignHashA", keySpec);
    if (!injected("CryptSignHashA")) return FALSE;
    const SoftProvider::Handle *h = sp().handle(hash);
    // The hash must belong to a key, and the caller must name the key's own keySpec; asking for
    // the other one finds no key.
    if (!h || h->key < 0 || sp().key(h->key).keySpec != keySpec) {
        setLastError(NTE_NO_KEY);
        return FALSE;
    }
    std::string digest;
    calgLength(h->alg, &digest);
    // Raw means that openssl pads the bytes as given, without the DigestInfo that names the hash.
    // With a digest option such as digest:sha256, pkeyutl puts that DigestInfo in front of the 32
    // bytes.
    const bool raw = digest.empty() || (flags & CRYPT_NOHASHOID);
    std::vector<uint8_t> out = sp().pkeyutl(h->key, raw ? "" : "-pkeyopt digest:" + digest, h->data);
    // An empty result means that openssl failed. A buffer that is too small gets the same error,
    // so the caller must bring enough room at the first call.
    if (out.empty() || *size < out.size()) {
        setLastError(NTE_FAIL);
        return FALSE;
    }
    // openssl writes the signature's most significant byte first, so without the reversal the
    // caller would get a CryptoAPI signature that does not verify.
    std::reverse(out.begin(), out.end());
    std::memcpy(sig, out.data(), out.size());
    *size = static_cast<DWORD>(out.size());
    return TRUE;
}
BOOL WINAPI_CryptDestroyHash(HCRYPTHASH hash) {
    sp().record("CryptDestroyHash", 0);
    return sp().closeHandle(hash, SoftProvider::Handle::kCapiHash);
}

// ---- ncrypt ----

constexpr SECURITY_STATUS kNotSupported = static_cast<SECURITY_STATUS>(0x80090029);

// Draws on the same queues as injected(), but the code itself becomes the return value. Here 0
// means "carry on", whether it was queued or nothing was.
SECURITY_STATUS injectedStatus(const char *fn) {
    uint32_t code = 0;
    return sp().takeFailure(fn, code) ? static_cast<SECURITY_STATUS>(code) : 0;
}

// giveParam with a status: the size into got, and the value too when out is given and has room.
SECURITY_STATUS giveStatusParam(const std::vector<uint8_t> &value, PBYTE out, DWORD size, DWORD *got) {
    *got = static_cast<DWORD>(value.size());
    // The size has already been stored at this point, so a caller whose buffer turns out too small
    // below still learns how much is needed.
    if (!out) return 0;
    if (size < value.size()) return static_cast<SECURITY_STATUS>(0x80090028); // NTE_BUFFER_TOO_SMALL
    std::memcpy(out, value.data(), value.size());
    return 0;
}

SECURITY_STATUS NCRYPT_OpenStorageProvider(NCRYPT_PROV_HANDLE *prov, LPCWSTR name, DWORD flags) {
    // Any provider name opens; tests see from the record which one was asked for. The handle
    // carries no key, so key operations on it fail as an invalid handle.
    sp().record("NCryptOpenStorageProvider", flags, utf16ToAscii(name));
    if (SECURITY_STATUS st = injectedStatus("NCryptOpenStorageProvider")) return st;
    *prov = sp().newHandle({SoftProvider::Handle::kCngProv, -1});
    return 0;
}
SECURITY_STATUS NCRYPT_OpenKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE *key, LPCWSTR name, DWORD, DWORD flags) {
    sp().record("NCryptOpenKey", flags, utf16ToAscii(name));
    if (SECURITY_STATUS st = injectedStatus("NCryptOpenKey")) return st;
    (void)prov;
    // Looks through the keys of all providers by container name alone, so the provider handle does
    // not narrow the search.
    const int k = sp().keyByName("", utf16ToAscii(name));
    if (k < 0) return static_cast<SECURITY_STATUS>(NTE_BAD_KEYSET);
    *key = sp().newHandle({SoftProvider::Handle::kCngKey, k});
    return 0;
}
SECURITY_STATUS NCRYPT_GetProperty(NCRYPT_HANDLE obj, LPCWSTR name, PBYTE out, DWORD size, DWORD *got, DWORD) {
    const std::string prop = utf16ToAscii(name);
    sp().record("NCryptGetProperty", 0, prop);
    // Failures are queued per property, for example under "NCryptGetProperty Export Policy".
    if (SECURITY_STATUS st = injectedStatus(("NCryptGetProperty " + prop).c_str())) return st;
    const SoftProvider::Handle *h = sp().handle(obj);
    if (!h || h->key < 0) return static_cast<SECURITY_STATUS>(0x80090026); // NTE_INVALID_HANDLE
    if (prop == "Export Policy") {
        // Both properties have a fixed size and need the buffer at once; there is no size-only
        // call for them.
        if (size < 4) return static_cast<SECURITY_STATUS>(0x80090028);
        const uint32_t policy = sp().key(h->key).exportPolicy;
        std::memcpy(out, &policy, 4);
        *got = 4;
        return 0;
    }
    if (prop == "Algorithm Group") {
        // The terminating zero is part of the value, so the caller gets 4 units, 8 bytes.
        const char16_t rsa[] = u"RSA";
        if (size < sizeof rsa) return static_cast<SECURITY_STATUS>(0x80090028);
        std::memcpy(out, rsa, sizeof rsa);
        *got = sizeof rsa;
        return 0;
    }
    return kNotSupported;
}
SECURITY_STATUS NCRYPT_ExportKey(NCRYPT_KEY_HANDLE key, NCRYPT_KEY_HANDLE, LPCWSTR type, NCryptBufferDesc *params,
                                 PBYTE out, DWORD size, DWORD *got, DWORD flags) {
    std::string password, oid;
    uint32_t iterations = 0;
    // The export's settings arrive as a list of typed buffers in any order, and a null list simply
    // leaves them unset, to be refused below.
    for (ULONG i = 0; params && i < params->cBuffers; ++i) {
        const NCryptBuffer &b = params->pBuffers[i];
        if (b.BufferType == NCRYPTBUFFER_PKCS_SECRET)
            password = utf16ToAscii(static_cast<const char16_t *>(b.pvBuffer));
        if (b.BufferType == NCRYPTBUFFER_PKCS_ALG_OID) oid = static_cast<const char *>(b.pvBuffer);
        // Only the iteration count, the first 4 bytes, is used. The salt that the caller supplies
        // is not passed on; openssl picks its own.
        if (b.BufferType == NCRYPTBUFFER_PKCS_ALG_PARAM && b.cbBuffer >= 16) std::memcpy(&iterations, b.pvBuffer, 4);
    }
    // The password is recorded so tests can see that each export has its own.
    sp().record("NCryptExportKey", flags, password);
    if (SECURITY_STATUS st = injectedStatus("NCryptExportKey")) return st;
    const SoftProvider::Handle *h = sp().handle(key);
    // Exactly one form of export is accepted: PKCS#8 under OID 1.2.840.113549.1.12.1.3, SHA-1 with
    // three-key triple DES, with a password and 2048 iterations. It is what the command in
    // pkcs8Export() produces, so the two must be changed together.
    if (!h || utf16ToAscii(type) != "PKCS8_PRIVATEKEY" || oid != "1.2.840.113549.1.12.1.3" || password.empty() ||
        iterations != 2048)
        return static_cast<SECURITY_STATUS>(NTE_BAD_TYPE);
    std::vector<uint8_t> blob;
    if (!sp().pkcs8Export(h->key, password, iterations, blob)) return static_cast<SECURITY_STATUS>(0x80090020);
    // A real provider reports a bound first and the exact size on export.
    if (!out) {
        *got = static_cast<DWORD>(blob.size() + 16);
        return 0;
    }
    // got now receives the exact size, below the bound reported before: a blob of 1200 bytes is
    // announced as 1216. A caller has to cut its buffer to this value.
    return giveStatusParam(blob, out, size, got);
}
SECURITY_STATUS NCRYPT_FreeObject(NCRYPT_HANDLE h) {
    sp().record("NCryptFreeObject", 0);
    // ncrypt frees providers and keys through this one function, so the kind is taken from the
    // handle itself instead of being demanded by the caller.
    const SoftProvider::Handle *known = sp().handle(h);
    if (!known) return static_cast<SECURITY_STATUS>(0x80090026);
    return sp().closeHandle(h, known->kind) ? 0 : static_cast<SECURITY_STATUS>(0x80090026);
}
std::string digestOption(LPCWSTR alg) {
    // Turns "SHA256" into " -pkeyopt digest:sha256", with the leading space so it can be appended
    // to other options. A null or empty name gives no option, and the hash is then signed without
    // a digest identifier.
    std::string name = utf16ToAscii(alg);
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.empty() ? "" : " -pkeyopt digest:" + name;
}

SECURITY_STATUS NCRYPT_SignHash(NCRYPT_KEY_HANDLE key, void *padding, PBYTE hash, DWORD hashLen, PBYTE sig, DWORD size,
                                DWORD *got, DWORD flags) {
    sp().record("NCryptSignHash", flags);
    if (SECURITY_STATUS st = injectedStatus("NCryptSignHash")) return st;
    const SoftProvider::Handle *h = sp().handle(key);
    if (!h || h->key < 0) return static_cast<SECURITY_STATUS>(0x80090026);
    std::string options;
    if (flags == BCRYPT_PAD_PSS) {
        // Like a card, it refuses when asked to sign, not when asked the size.
        if (sig && !sp().key(h->key).cngPss) return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
        // For SHA256 and a 32-byte salt the options become "-pkeyopt rsa_padding_mode:pss -pkeyopt
        // rsa_pss_saltlen:32 -pkeyopt digest:sha256". The padding structure is read according to
        // flags, so the two must agree.
        const auto *pss = static_cast<const BCRYPT_PSS_PADDING_INFO *>(padding);
        options = "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:" + std::to_string(pss->cbSalt) +
                  digestOption(pss->pszAlgId);
    } else if (flags == BCRYPT_PAD_PKCS1) {
        options = digestOption(static_cast<const BCRYPT_PKCS1_PADDING_INFO *>(padding)->pszAlgId);
    }
    // A size-only call signs as well and reports the real length. The bytes stay in openssl's
    // order, since CNG, unlike CryptSignHashA, has the most significant byte first.
    const std::vector<uint8_t> out = sp().pkeyutl(h->key, options, std::vector<uint8_t>(hash, hash + hashLen));
    if (out.empty()) return static_cast<SECURITY_STATUS>(NTE_FAIL);
    return giveStatusParam(out, sig, size, got);
}

SECURITY_STATUS NCRYPT_Decrypt(NCRYPT_KEY_HANDLE key, PBYTE in, DWORD inLen, void *padding, PBYTE out, DWORD size,
                               DWORD *got, DWORD flags) {
    sp().record("NCryptDecrypt", flags);
    if (SECURITY_STATUS st = injectedStatus("NCryptDecrypt")) return st;
    const SoftProvider::Handle *h = sp().handle(key);
    if (!h || h->key < 0) return static_cast<SECURITY_STATUS>(0x80090026);
    // "-decrypt" has to come first: SoftProvider::pkeyutl() looks at the start of the options to
    // choose between decrypting and signing.
    std::string options = "-decrypt";
    if (flags == BCRYPT_PAD_NONE) options += " -pkeyopt rsa_padding_mode:none";
    if (flags == BCRYPT_PAD_OAEP) {
        // Reuses digestOption() for its lower-case name and keeps what follows the colon: "
        // -pkeyopt digest:sha256" yields "sha256".
        const std::string md = digestOption(static_cast<const BCRYPT_OAEP_PADDING_INFO *>(padding)->pszAlgId);
        options += " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" + md.substr(md.find(':') + 1);
        const auto *info = static_cast<const BCRYPT_OAEP_PADDING_INFO *>(padding);
        // openssl takes the label as hex, so it may hold arbitrary bytes; an empty label is left
        // out.
        if (info->pbLabel && info->cbLabel)
            options += " -pkeyopt rsa_oaep_label:" +
                       testsupport::toHex(std::vector<uint8_t>(info->pbLabel, info->pbLabel + info->cbLabel));
    }
    const std::vector<uint8_t> plain = sp().pkeyutl(h->key, options, std::vector<uint8_t>(in, in + inLen));
    // pkeyutl() signals failure by an empty result, so a ciphertext that decrypts to nothing is
    // reported as bad data too.
    if (plain.empty()) return static_cast<SECURITY_STATUS>(0x80090005); // NTE_BAD_DATA
    return giveStatusParam(plain, out, size, got);
}

// A fixed list in static storage, handed out by pointer. Callers must not write to it, as the
// names are string literals behind a const_cast.
NCryptProviderName g_providers[2] = {{const_cast<LPWSTR>(u"Microsoft Software Key Storage Provider"), nullptr},
                                     {const_cast<LPWSTR>(u"Microsoft Smart Card Key Storage Provider"), nullptr}};
SECURITY_STATUS NCRYPT_EnumStorageProviders(DWORD *count, NCryptProviderName **list, DWORD flags) {
    sp().record("NCryptEnumStorageProviders", flags);
    *count = 2;
    *list = g_providers;
    return 0;
}
// Frees nothing, because the provider list is static; the record lets tests check that the caller
// gave it back.
SECURITY_STATUS NCRYPT_FreeBuffer(void *) {
    sp().record("NCryptFreeBuffer", 0);
    return 0;
}

// One function answers for all the ncrypt names that only have to be present. It takes no
// parameters, so its address is good for the presence test and not for a call with arguments.
SECURITY_STATUS NCRYPT_Unsupported() {
    return kNotSupported;
}

// ---- bcrypt: hashing through openssl dgst ----

NTSTATUS BCRYPT_OpenAlgorithmProvider(BCRYPT_ALG_HANDLE *alg, LPCWSTR name, LPCWSTR, ULONG) {
    sp().record("BCryptOpenAlgorithmProvider", 0, utf16ToAscii(name));
    if (SECURITY_STATUS st = injectedStatus("BCryptOpenAlgorithmProvider")) return st;
    // The algorithm's name is kept in the handle's provider field. BCryptCreateHash copies it into
    // the hash handle, and BCryptFinishHash turns it into the openssl option.
    SoftProvider::Handle h{SoftProvider::Handle::kBcryptAlg, -1, utf16ToAscii(name)};
    *alg = reinterpret_cast<BCRYPT_ALG_HANDLE>(sp().newHandle(h));
    return 0;
}
NTSTATUS BCRYPT_CloseAlgorithmProvider(BCRYPT_ALG_HANDLE alg, ULONG) {
    sp().record("BCryptCloseAlgorithmProvider", 0);
    return sp().closeHandle(reinterpret_cast<uintptr_t>(alg), SoftProvider::Handle::kBcryptAlg) ? 0 : -1;
}
NTSTATUS BCRYPT_GetProperty(BCRYPT_HANDLE, LPCWSTR name, PUCHAR out, ULONG size, ULONG *got, ULONG) {
    if (SECURITY_STATUS st = injectedStatus("BCryptGetProperty")) return st;
    if (utf16ToAscii(name) != "ObjectLength" || size < 4) return -1;
    // The length serves only to let the caller allocate its hash object; BCryptCreateHash below
    // ignores that buffer and keeps its state in the handle table.
    const uint32_t len = 300;
    std::memcpy(out, &len, 4);
    *got = 4;
    return 0;
}
NTSTATUS BCRYPT_CreateHash(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE *hash, PUCHAR, ULONG, PUCHAR, ULONG, ULONG) {
    if (SECURITY_STATUS st = injectedStatus("BCryptCreateHash")) return st;
    const SoftProvider::Handle *a = sp().handle(reinterpret_cast<uintptr_t>(alg));
    if (!a) return -1;
    SoftProvider::Handle h{SoftProvider::Handle::kBcryptHash, -1, a->provider};
    *hash = reinterpret_cast<BCRYPT_HASH_HANDLE>(sp().newHandle(h));
    return 0;
}
NTSTATUS BCRYPT_HashData(BCRYPT_HASH_HANDLE hash, PUCHAR data, ULONG len, ULONG) {
    if (SECURITY_STATUS st = injectedStatus("BCryptHashData")) return st;
    SoftProvider::Handle *h = sp().mutableHandle(reinterpret_cast<uintptr_t>(hash));
    if (!h) return -1;
    // The data is only gathered here; the digest is computed in one go by BCryptFinishHash.
    h->data.insert(h->data.end(), data, data + len);
    return 0;
}
NTSTATUS BCRYPT_FinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR out, ULONG len, ULONG) {
    if (SECURITY_STATUS st = injectedStatus("BCryptFinishHash")) return st;
    const SoftProvider::Handle *h = sp().handle(reinterpret_cast<uintptr_t>(hash));
    if (!h) return -1;
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp.file("in"), std::string(h->data.begin(), h->data.end()));
    // The name "SHA256" becomes the option -sha256.
    std::string name = h->provider;
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string digest = testsupport::runCommand("openssl dgst -" + name + " -binary " + tmp.file("in"));
    // The caller's length must equal the digest's exactly, for example 32 for SHA-256. The same
    // test catches a failed openssl run, whose output has another length.
    if (digest.size() != len) return -1;
    std::memcpy(out, digest.data(), len);
    return 0;
}
NTSTATUS BCRYPT_DestroyHash(BCRYPT_HASH_HANDLE hash) {
    return sp().closeHandle(reinterpret_cast<uintptr_t>(hash), SoftProvider::Handle::kBcryptHash) ? 0 : -1;
}
NTSTATUS BCRYPT_Unsupported() {
    return -1;
}

struct Entry {
    const char *name;
    void *fn;
};
// The cast drops the signature, so the compiler does not check that a function fits the name
// beside it. The caller casts the pointer back to the Windows type, and a mismatch shows only when
// the call is made.
#define SOFT_ENTRY(name, fn)                                                                                           \
    { name, reinterpret_cast<void *>(&fn) }
// The names getProcAddress() can resolve to working functions. A function that the code under test
// starts to use must be added here, or its lookup fails with ERROR_PROC_NOT_FOUND.
const Entry kEntries[] = {
    SOFT_ENTRY("CertCreateCertificateContext", WINAPI_CertCreateCertificateContext),
    SOFT_ENTRY("CertDuplicateCertificateContext", WINAPI_CertDuplicateCertificateContext),
    SOFT_ENTRY("CertFreeCertificateContext", WINAPI_CertFreeCertificateContext),
    SOFT_ENTRY("CertGetCertificateContextProperty", WINAPI_CertGetCertificateContextProperty),
    SOFT_ENTRY("CryptAcquireCertificatePrivateKey", WINAPI_CryptAcquireCertificatePrivateKey),
    SOFT_ENTRY("CryptVerifyMessageSignature", WINAPI_CryptVerifyMessageSignature),
    SOFT_ENTRY("CryptEncodeObject", WINAPI_CryptEncodeObject),
    SOFT_ENTRY("CryptEncryptMessage", WINAPI_CryptEncryptMessage),
    SOFT_ENTRY("CryptVerifyDetachedMessageSignature", WINAPI_CryptVerifyDetachedMessageSignature),
    SOFT_ENTRY("CertOpenStore", WINAPI_CertOpenStore),
    SOFT_ENTRY("CertCloseStore", WINAPI_CertCloseStore),
    SOFT_ENTRY("CertEnumCertificatesInStore", WINAPI_CertEnumCertificatesInStore),
    SOFT_ENTRY("CertGetSubjectCertificateFromStore", WINAPI_CertGetSubjectCertificateFromStore),
    SOFT_ENTRY("CryptDecryptMessage", WINAPI_CryptDecryptMessage),
    SOFT_ENTRY("CryptMsgOpenToDecode", WINAPI_CryptMsgOpenToDecode),
    SOFT_ENTRY("CryptMsgUpdate", WINAPI_CryptMsgUpdate),
    SOFT_ENTRY("CryptMsgGetParam", WINAPI_CryptMsgGetParam),
    SOFT_ENTRY("CryptMsgControl", WINAPI_CryptMsgControl),
    SOFT_ENTRY("CryptMsgClose", WINAPI_CryptMsgClose),
    SOFT_ENTRY("CryptAcquireContextA", WINAPI_CryptAcquireContextA),
    SOFT_ENTRY("CryptAcquireContextW", WINAPI_CryptAcquireContextW),
    SOFT_ENTRY("CryptReleaseContext", WINAPI_CryptReleaseContext),
    SOFT_ENTRY("CryptGetProvParam", WINAPI_CryptGetProvParam),
    SOFT_ENTRY("CryptGetUserKey", WINAPI_CryptGetUserKey),
    SOFT_ENTRY("CryptExportKey", WINAPI_CryptExportKey),
    SOFT_ENTRY("CryptDestroyKey", WINAPI_CryptDestroyKey),
    SOFT_ENTRY("CryptCreateHash", WINAPI_CryptCreateHash),
    SOFT_ENTRY("CryptSetHashParam", WINAPI_CryptSetHashParam),
    SOFT_ENTRY("CryptSignHashA", WINAPI_CryptSignHashA),
    SOFT_ENTRY("CryptDestroyHash", WINAPI_CryptDestroyHash),
    SOFT_ENTRY("NCryptOpenStorageProvider", NCRYPT_OpenStorageProvider),
    SOFT_ENTRY("NCryptOpenKey", NCRYPT_OpenKey),
    SOFT_ENTRY("NCryptGetProperty", NCRYPT_GetProperty),
    SOFT_ENTRY("NCryptExportKey", NCRYPT_ExportKey),
    SOFT_ENTRY("NCryptFreeObject", NCRYPT_FreeObject),
    SOFT_ENTRY("NCryptSignHash", NCRYPT_SignHash),
    SOFT_ENTRY("NCryptDecrypt", NCRYPT_Decrypt),
    SOFT_ENTRY("NCryptEnumStorageProviders", NCRYPT_EnumStorageProviders),
    SOFT_ENTRY("NCryptFreeBuffer", NCRYPT_FreeBuffer),
    SOFT_ENTRY("BCryptOpenAlgorithmProvider", BCRYPT_OpenAlgorithmProvider),
    SOFT_ENTRY("BCryptCloseAlgorithmProvider", BCRYPT_CloseAlgorithmProvider),
    SOFT_ENTRY("BCryptGetProperty", BCRYPT_GetProperty),
    SOFT_ENTRY("BCryptCreateHash", BCRYPT_CreateHash),
    SOFT_ENTRY("BCryptHashData", BCRYPT_HashData),
    SOFT_ENTRY("BCryptFinishHash", BCRYPT_FinishHash),
    SOFT_ENTRY("BCryptDestroyHash", BCRYPT_DestroyHash),
};
// The rest of ncrypt's table exists so that CNG counts as present; none is called here.
const char *const kUnsupportedNcrypt[] = {"NCryptImportKey", "NCryptCreatePersistedKey", "NCryptFinalizeKey",
                                          "NCryptEnumKeys", "NCryptSetProperty"};
// The same for bcrypt: these names resolve, but to a function that only reports failure.
const char *const kUnsupportedBcrypt[] = {"BCryptGenerateKeyPair", "BCryptFinalizeKeyPair", "BCryptExportKey",
                                          "BCryptDestroyKey"};

// Writes UTF-16 little-endian for ASCII text, with a two-byte terminator: "ab" becomes 61 00 62 00
// 00 00.
void appendUtf16(std::vector<uint8_t> &out, const std::string &s) {
    for (char c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
}

} // namespace

SoftProvider::SoftProvider(std::set<std::string> libraries)
    : m_libraries(std::move(libraries)), m_libs(new sarvik::CryptLibraries(*this)), m_installed(m_libs.get()),
      m_previous(g_current.exchange(this)) {}

SoftProvider::~SoftProvider() {
    // Hands the global pointer back first, so that later calls reach the previous provider and not
    // this dying one.
    g_current.store(m_previous);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Deletes the contexts that are still open, whatever their count, so a leaking test does not
    // leak memory. No context may be used after its provider is gone.
    for (auto &c : m_contextRefs)
        delete static_cast<const SoftContext *>(c.first);
}

SoftProvider *SoftProvider::current() {
    return g_current.load();
}

HMODULE SoftProvider::loadLibrary(const char *name) {
    // The same value stands for each library, and getProcAddress() ignores the module, so a name
    // resolves whichever library it is asked of. Leaving a library out of the set lets a test play
    // a system without it.
    if (m_libraries.count(name)) return this;
    setLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

void *SoftProvider::getProcAddress(HMODULE, const char *name) {
    for (const Entry &e : kEntries)
        if (std::strcmp(e.name, name) == 0) return e.fn;
    for (const char *n : kUnsupportedNcrypt)
        if (std::strcmp(n, name) == 0) return reinterpret_cast<void *>(&NCRYPT_Unsupported);
    for (const char *n : kUnsupportedBcrypt)
        if (std::strcmp(n, name) == 0) return reinterpret_cast<void *>(&BCRYPT_Unsupported);
    setLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// The position in m_keys is the index used everywhere else. A context looks up its index when it
// is created, so a certificate added later is not linked to contexts that already exist. With
// withKey false it appears in the stores but has no private key.
void SoftProvider::addCertificate(const std::vector<uint8_t> &der, const SoftKey &key, bool withKey) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KeyEntry e;
    e.certDer = der;
    e.key = key;
    e.withKey = withKey;
    m_keys.push_back(std::move(e));
}

void SoftProvider::failNext(const std::string &function, std::vector<uint32_t> codes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Codes are added behind those already queued and are used up one per call. The name must be
    // the one the function asks for, which for some includes a parameter or property.
    for (uint32_t c : codes)
        m_failures[function].push_back(c);
}

// endError is what the enumeration reports after the last algorithm, or at once for an empty list.
void SoftProvider::setAlgorithms(std::vector<PROV_ENUMALGS> algs, uint32_t endError) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_algs = std::move(algs);
    m_algsEnd = endError;
}

std::vector<SoftProvider::Call> SoftProvider::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

int SoftProvider::count(const std::string &function) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const Call &c : m_calls)
        n += c.function == function;
    return n;
}

// Counts distinct contexts, not references: one duplicated twice still adds 1. Zero at the end of
// a test means that the code released what it took.
int SoftProvider::openHandles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_handles.size() + m_contextRefs.size());
}

uintptr_t SoftProvider::newHandle(Handle h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Numbers are handed out in sequence and not reused, so a handle used after closing is found
    // missing instead of reaching a newer object.
    const uintptr_t id = m_nextHandle++;
    m_handles.emplace(id, std::move(h));
    return id;
}

bool SoftProvider::closeHandle(uintptr_t h, Handle::Kind kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_handles.find(h);
    // The kind must match as well, so closing a key with the function for hashes fails and leaves
    // the handle open, as does closing twice.
    if (it == m_handles.end() || it->second.kind != kind) {
        setLastError(E_INVALIDARG);
        return false;
    }
    m_handles.erase(it);
    return true;
}

// The pointer is used after the lock is released. It stays valid until the handle is closed, so
// one thread must not close a handle that another is still using.
SoftProvider::Handle *SoftProvider::mutableHandle(uintptr_t h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_handles.find(h);
    return it == m_handles.end() ? nullptr : &it->second;
}

std::vector<uint8_t> SoftProvider::pkeyutl(int i, const std::string &options, const std::vector<uint8_t> &in) {
    // Runs openssl pkeyutl with the key's file and returns its output, or nothing on failure.
    // "-sign" is added unless the options start with "-decrypt", which is what rfind with position
    // 0 tests.
    const std::string keyFile = key(i).keyFile;
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp.file("in"), std::string(in.begin(), in.end()));
    int rc = 0;
    testsupport::runCommand("openssl pkeyutl " + (options.rfind("-decrypt", 0) == 0 ? "" : std::string("-sign ")) +
                                "-inkey " + keyFile + " " + options + " -in " + tmp.file("in") + " -out " +
                                tmp.file("out") + " 2>/dev/null",
                            &rc);
    return rc == 0 ? bytesOfFile(tmp.file("out")) : std::vector<uint8_t>();
}

const SoftProvider::Handle *SoftProvider::handle(uintptr_t h) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_handles.find(h);
    return it == m_handles.end() ? nullptr : &it->second;
}

bool SoftProvider::takeFailure(const std::string &function, uint32_t &code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_failures.find(function);
    // A queue that has run empty stays in the map, so it has to be treated like a missing one.
    if (it == m_failures.end() || it->second.empty()) return false;
    code = it->second.front();
    it->second.pop_front();
    return true;
}

void SoftProvider::record(const std::string &function, uint32_t flags, const std::string &text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Most functions call this before taking a queued failure, so calls() and count() include the
    // calls that were made to fail.
    m_calls.push_back({function, flags, text});
}

int SoftProvider::keyOfContext(PCCERT_CONTEXT context) const {
    const auto *c = static_cast<const SoftContext *>(context);
    // The index is set when the context is created and not changed afterwards, so it can be read
    // before taking the lock. A null context has no key either.
    if (!c || c->key < 0) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys[c->key].withKey ? c->key : -1;
}

// An empty provider matches any. If several keys share a container name, the one added first wins.
int SoftProvider::keyByName(const std::string &provider, const std::string &container) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_keys.size(); ++i)
        if (m_keys[i].key.container == container && (provider.empty() || m_keys[i].key.provider == provider))
            return static_cast<int>(i);
    return -1;
}

int SoftProvider::nextInStore(uint32_t location, int after) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Passing -1 starts at entry 0; passing the last result continues behind it. Location 0
    // matches nothing, and ~0u matches both locations.
    for (size_t i = static_cast<size_t>(after + 1); location != 0 && i < m_keys.size(); ++i) {
        const uint32_t own =
            m_keys[i].key.localMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
        if (location & own) return static_cast<int>(i);
    }
    return -1;
}

// Returns a copy, so callers can run openssl on it without holding the lock.
std::vector<uint8_t> SoftProvider::certDer(int i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys[i].certDer;
}

bool SoftProvider::hasKey(int i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys[i].withKey;
}

bool SoftProvider::cmsDecrypt(int i, const std::vector<uint8_t> &msg, std::vector<uint8_t> &plain) {
    const std::string keyFile = key(i).keyFile;
    const std::vector<uint8_t> der = certDer(i);
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp.file("msg"), std::string(msg.begin(), msg.end()));
    testsupport::writeFile(tmp.file("cert.der"), std::string(der.begin(), der.end()));
    int rc = 0;
    // The two commands are joined by &&, so a failed conversion also ends in a non-zero rc. With
    // -recip, openssl looks for the entry of this very certificate, so a message meant for others
    // fails, which is how callers find the recipient.
    testsupport::runCommand("openssl x509 -inform DER -in " + tmp.file("cert.der") + " -out " + tmp.file("cert.pem") +
                                " && openssl cms -decrypt -binary -inform DER -in " + tmp.file("msg") + " -recip " +
                                tmp.file("cert.pem") + " -inkey " + keyFile + " -out " + tmp.file("out") +
                                " 2>/dev/null",
                            &rc);
    if (rc != 0) return false;
    plain = bytesOfFile(tmp.file("out"));
    return true;
}

const std::vector<uint8_t> &SoftProvider::keyBlob(int i) {
    // The lock is held while openssl runs, so other calls wait; that keeps the blob from being
    // made twice. The mutex is not recursive, so nothing in here may call a method that takes it.
    std::lock_guard<std::mutex> lock(m_mutex);
    KeyEntry &e = m_keys[i];
    // An empty blob counts as not made yet, so a failed conversion is tried again at the next
    // call.
    if (e.blob.empty()) {
        testsupport::TempDir tmp;
        testsupport::runCommand("openssl rsa -in " + e.key.keyFile + " -outform MSBLOB -out " + tmp.file("k.blob") +
                                " 2>/dev/null");
        e.blob = bytesOfFile(tmp.file("k.blob"));
    }
    return e.blob;
}

bool SoftProvider::pkcs8Export(int i, const std::string &password, uint32_t iterations, std::vector<uint8_t> &out) {
    const std::string keyFile = key(i).keyFile;
    testsupport::TempDir tmp;
    // The password goes through a file to keep it out of the command line, where shell characters
    // would matter. openssl reads the first line only, hence the line break.
    testsupport::writeFile(tmp.file("pw"), password + "\n");
    int rc = 0;
    testsupport::runCommand("openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -iter " + std::to_string(iterations) + " -in " +
                                keyFile + " -passout file:" + tmp.file("pw") + " -outform DER -out " +
                                tmp.file("k.p8") + " 2>/dev/null",
                            &rc);
    if (rc != 0) return false;
    out = bytesOfFile(tmp.file("k.p8"));
    return !out.empty();
}

// The record with its texts after it; the pointers hold offsets until a caller's buffer is filled.
const std::vector<uint8_t> &SoftProvider::keyProvInfo(int i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    KeyEntry &e = m_keys[i];
    if (e.provInfo.empty()) {
        CRYPT_KEY_PROV_INFO info = {};
        std::vector<uint8_t> out(sizeof info);
        // The current length of out is the offset at which the next text begins. For a container
        // "ab" that is sizeof info, and the provider name starts 6 bytes later.
        // WINAPI_CertGetCertificateContextProperty adds its buffer's address to both.
        info.pwszContainerName = reinterpret_cast<LPWSTR>(uintptr_t{out.size()});
        appendUtf16(out, e.key.container);
        info.pwszProvName = reinterpret_cast<LPWSTR>(uintptr_t{out.size()});
        appendUtf16(out, e.key.provider);
        info.dwProvType = e.key.provType;
        info.dwFlags = e.key.provFlags;
        // In this record a CNG key has key spec 0, whereas CryptAcquireCertificatePrivateKey
        // reports CERT_NCRYPT_KEY_SPEC for it.
        info.dwKeySpec = e.key.keySpec == CERT_NCRYPT_KEY_SPEC ? 0 : e.key.keySpec;
        // Copied last, over the space reserved at the start, because the offsets are known only
        // after the texts are in place.
        std::memcpy(out.data(), &info, sizeof info);
        e.provInfo = std::move(out);
    }
    return e.provInfo;
}

PCCERT_CONTEXT SoftProvider::createContext(const uint8_t *der, uint32_t n) {
    auto *c = new SoftContext();
    // The caller's bytes are copied, so its buffer may go away. They are not parsed, so even bytes
    // that are no certificate get a context.
    c->der.assign(der, der + n);
    c->pbCertEncoded = c->der.data();
    c->cbCertEncoded = n;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Links the context to its key by comparing the whole DER. The loop runs on after a hit, so
    // among equal certificates the one added last is taken.
    for (size_t i = 0; i < m_keys.size(); ++i)
        if (m_keys[i].certDer == c->der) c->key = static_cast<int>(i);
    m_contextRefs[c] = 1;
    return c;
}

PCCERT_CONTEXT SoftProvider::duplicateContext(PCCERT_CONTEXT c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The same pointer comes back with a higher count, so each duplicate needs its own free. c
    // must be a live context from this provider.
    ++m_contextRefs[c];
    return c;
}

bool SoftProvider::freeContext(PCCERT_CONTEXT c) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_contextRefs.find(c);
    // A pointer that is not registered, null included, is refused without being read.
    if (it == m_contextRefs.end()) return false;
    if (--it->second == 0) {
        delete static_cast<const SoftContext *>(c);
        m_contextRefs.erase(it);
    }
    return true;
}

bool SoftProvider::enumAlgorithm(bool first, PROV_ENUMALGS &out, uint32_t &error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (first) m_algIndex = 0;
    if (m_algIndex >= m_algs.size()) {
        error = m_algsEnd;
        return false;
    }
    // The position moves on only after a successful answer, so asking again at the end repeats the
    // end error.
    out = m_algs[m_algIndex++];
    return true;
}

std::string keyCache(std::string *why) {
    static std::once_flag once;
    static std::string dir, failure;
    // The keys are made at most once per process, and a failure is kept as well: later calls
    // return the same empty folder and the same reason without running the script again.
    std::call_once(once, [] {
        const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/pki/keyhomes/make_keyprov.sh";
        testsupport::SharedFolder keys;
        if (!testsupport::sharedFolder("keyprov", "sh " + script + " {out} 2>&1", {script}, keys, failure)) return;
        // The script's own closing message is required too, so a folder from a run that stopped
        // halfway is not taken for good.
        if (keys.output.find("keyprov ready") == std::string::npos) {
            failure = "making the key-provider test keys failed: " + keys.output;
            return;
        }
        dir = keys.dir;
    });
    // An empty result means failure, and why then holds the reason; after success it is set to an
    // empty text.
    if (why) *why = failure;
    return dir;
}

} // namespace keyprov
