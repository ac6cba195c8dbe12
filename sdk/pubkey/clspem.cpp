#include "sdk/pubkey/clspem.h"

#include <atomic>
#include <cstring>
#include <new>

#include "sdk/codecs/base64.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/pbe.h"
#include "sdk/pubkey/pemarmour.h"
#include "sdk/pubkey/pemcert.h"
#include "sdk/pubkey/pkcs8.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

namespace {

std::atomic<PemCertificateSource *> g_certSource{nullptr};

// The two BEGIN/END forms: RFC 7468 and the RFC 4716 SSH2 public key.
struct PemForm {
    const char *begin;
    const char *end;
    const char *closing;
};
const PemForm kPemForms[] = {{"-----BEGIN", "-----END", "-----"}, {"---- BEGIN", "---- END", " ----"}};

bool aborted(ProgressMonitor *pm, LogBase &log) {
    if (!pm || !pm->abortCheck(log)) return false;
    log.logError("Aborted by application.");
    return true;
}

// The value of a "Name:" header at a line start of the text, compared without regard to case.
bool headerValue(const char *text, const char *name, StringBuffer &out) {
    const size_t nameLen = std::strlen(name);
    for (const char *line = text; line && *line;) {
        if (strNICmpNullSafe(line, name, uint32_t(nameLen)) == 0 && line[nameLen] == ':') {
            const char *value = line + nameLen + 1;
            return out.appendN(value, std::strcspn(value, "\r\n")) && (out.trimWhitespace(), true);
        }
        line = std::strchr(line, '\n');
        if (line) ++line;
    }
    return false;
}

// The Base64 text of a traditionally encrypted key body: what follows its headers.
bool encryptedPemBase64(const StringBuffer &body, StringBuffer &out, LogBase &log) {
    if (const char *blank = std::strstr(body.getString(), "\r\n\r\n")) return out.append(blank + 4);
    StringBuffer crlf;
    if (!crlf.appendSb(body)) return false;
    crlf.toCRLF();
    if (const char *blank = std::strstr(crlf.getString(), "\r\n\r\n")) return out.append(blank + 4);
    // No blank line: the Base64 starts at the first long line without spaces or quotes.
    ExtPtrArraySb lines;
    lines.setOwnsObjects(true);
    if (!body.splitAtLineEnds(lines, false, false)) return false;
    bool started = false;
    for (int i = 0; i < lines.getSize(); ++i) {
        StringBuffer *line = lines.sbAt(i);
        if (!line) continue;
        if (!started) started = line->getSize() > 60 && !line->containsAnyChar(" \"");
        if (started && !(out.appendSb(*line) && out.append("\r\n"))) return false;
    }
    if (started) log.logDataSb("base64", out);
    return true;
}

struct DekCipher {
    const char *name;
    int cipherId;
    int mode;
    int keyBits;
    const char *failure;
    bool tripleDesSizes; // the size lines are numbered 1
};
const DekCipher kDekCiphers[] = {
    {"DES-EDE3-CBC", CRYPT_DES, CIPHER_MODE_CBC, 192, "3DES decryption failed.", true},
    {"DES-EDE3-CFB", CRYPT_DES, CIPHER_MODE_CFB, 192, "3DES decryption failed.", true},
    {"AES-128-CBC", CRYPT_AES, CIPHER_MODE_CBC, 128, "PEM AES decryption failed.", false},
    {"AES-192-CBC", CRYPT_AES, CIPHER_MODE_CBC, 192, "PEM AES decryption failed.", false},
    {"AES-256-CBC", CRYPT_AES, CIPHER_MODE_CBC, 256, "PEM AES decryption failed.", false},
    {"DES-CBC", CRYPT_DES, CIPHER_MODE_CBC, 64, "DES decryption failed.", false},
};

bool looksLikeDer(const DataBuffer &bytes) {
    LogNull quiet;
    RcRef<Asn1> tree(DecodeToAsn(bytes.getData(), bytes.getSize(), nullptr, quiet));
    return bool(tree);
}

} // namespace

PemCertificateSource *installPemCertificateSource(PemCertificateSource *source) {
    return g_certSource.exchange(source);
}

PemCertificateSource *pemCertificateSource() {
    return g_certSource.load();
}

ClsPem::ClsPem() {
    m_privateKeys.setOwnsObjects(true);
    m_publicKeys.setOwnsObjects(true);
    m_certs.setOwnsObjects(true);
    m_csrs.setOwnsObjects(true);
    m_crls.setOwnsObjects(true);
}

ClsPem::~ClsPem() {}

ClsPem *ClsPem::createNewObject() {
    return new (std::nothrow) ClsPem();
}

void ClsPem::clearLists() {
    m_privateKeys.removeAllObjects();
    m_publicKeys.removeAllObjects();
    m_certs.removeAllObjects();
    m_csrs.removeAllObjects();
    m_crls.removeAllObjects();
}

bool ClsPem::clsLoadPem(XString &text, XString &password, ProgressMonitor *pm, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "clsLoadPem");
    password.setSecure(true);
    clearLists();
    const char *all = text.getUtf8();
    const char *pos = all;
    bool result = true, anyBegin = false;
    while (*pos) {
        const PemForm *form = nullptr;
        const char *begin = nullptr;
        for (const PemForm &f : kPemForms) {
            if ((begin = std::strstr(pos, f.begin)) != nullptr) {
                form = &f;
                break;
            }
        }
        if (!begin) {
            if (log.isVerbose()) log.logInfo("No more -----BEGIN's found.");
            break;
        }
        anyBegin = true;
        const char *bag = std::strstr(pos, "Bag Attributes");
        const char *keyAttr = std::strstr(pos, "Key Attributes");
        const char *typeStart = begin + std::strlen(form->begin);
        const char *typeEnd = std::strstr(typeStart, form->closing);
        if (!typeEnd) {
            if (log.isVerbose()) log.logInfo("End of BEGIN found.");
            break;
        }
        StringBuffer type, body;
        if (!type.appendN(typeStart, size_t(typeEnd - typeStart))) return false;
        type.trimWhitespace();
        const char *bodyStart = typeEnd + std::strlen(form->closing);
        bodyStart += std::strspn(bodyStart, " \t\r\n");
        const PemForm *endForm = &kPemForms[0];
        const char *end = std::strstr(bodyStart, endForm->end);
        if (!end) {
            endForm = &kPemForms[1];
            end = std::strstr(bodyStart, endForm->end);
        }
        if (!end) {
            if (log.isVerbose()) log.logInfo("No -----END found.");
            break;
        }
        const char *endClosing = std::strstr(end + std::strlen(endForm->end), endForm->closing);
        if (!endClosing) {
            if (log.isVerbose()) log.logInfo("No end of END found.");
            break;
        }
        if (!body.appendN(bodyStart, size_t(end - bodyStart))) return false;
        body.trimWhitespace();
        log.logDataSb("itemType", type);
        if (!addPemItem(type, body, bag && bag < begin ? bag : nullptr, keyAttr && keyAttr < begin ? keyAttr : nullptr,
                        password, log)) {
            log.logError("Failed to add PEM item.");
            result = false;
        }
        if (aborted(pm, log)) return false;
        pos = endClosing + std::strlen(endForm->closing);
    }
    if (anyBegin) return result;
    return loadBase64Key(text.getUtf8Sb(), log);
}

// A text without any BEGIN line: the Base64 of a DER key.
bool ClsPem::loadBase64Key(const StringBuffer &text, LogBase &log) {
    DataBuffer der;
    der.setSecure(true);
    _svPublicKey key;
    if (!decodeBase64(text.getString(), text.getSize(), der) || !key.loadAnyDer(der, log)) return false;
    if (key.isPrivateKey()) {
        UnshroudedKey2 *item = UnshroudedKey2::createNewObject();
        if (!item || !item->key.copyFrom(key, log) || !m_privateKeys.appendObject(item)) {
            delete item;
            return false;
        }
        return true;
    }
    _svPublicKey *item = _svPublicKey::createNewObject();
    if (!item || !item->copyFrom(key, log) || !m_publicKeys.appendObject(item)) {
        delete item;
        return false;
    }
    return true;
}

bool ClsPem::addPemItem(const StringBuffer &type, const StringBuffer &body, const char *bagAttributes,
                        const char *keyAttributes, XString &password, LogBase &log) {
    LogContextExitor ctx(log, "addPemItem");
    if (log.isVerbose()) log.logDataSb("itemType", type);
    if (type.containsNoCase("PRIVATE KEY")) return addPrivateKey(body, bagAttributes, keyAttributes, password, log);
    if (type.containsNoCase("CERTIFICATE REQUEST")) return m_csrs.appendString(body.getString());
    if (type.equalsIgnoreCase("X509 CRL")) return m_crls.appendString(body.getString());
    if (type.equalsIgnoreCase("CERTIFICATE")) return addCertificate(body, bagAttributes, log);
    if (type.equalsIgnoreCase("PKCS7")) {
        DataBuffer der;
        if (!decodeBase64(body.getString(), body.getSize(), der)) {
            log.logError("Failed to base64 decode");
            return false;
        }
        return loadP7b(der, nullptr, log);
    }
    if (type.equalsIgnoreCase("PUBLIC KEY") || type.equalsIgnoreCase("RSA PUBLIC KEY")) return addPublicKey(body, log);
    return true;
}

bool ClsPem::addPrivateKey(const StringBuffer &body, const char *bagAttributes, const char *keyAttributes,
                           XString &password, LogBase &log) {
    DataBuffer der;
    der.setSecure(true);
    bool decoded = false;
    if (body.containsChar(':')) {
        decoded = decryptPem(body, password, der, log);
        if (!decoded) {
            log.logError("Failed to decrypt OPENSSH PEM.");
            log.logInfo("Assuming this is not encrypted...");
        }
    }
    if (!decoded && !decodeBase64(body.getString(), body.getSize(), der)) return false;

    UnshroudedKey2 *item = UnshroudedKey2::createNewObject();
    if (!item) return false;
    bool loaded;
    if (der.beginsWith("openssh-key-v1", 14)) {
        log.logInfo("This is an openssh-key-v1 key...");
        loaded = item->key.loadOpenSshKeyV1(der, password, log);
    } else {
        loaded = item->key.loadAnyDerPw(der, password, log);
        if (loaded) {
            // Attribute lines that are not understood leave the key as it loaded.
            (void)item->key.setKeyAttributesFromPem(keyAttributes, log);
            (void)item->key.bagAttributes().setBagAttributes(bagAttributes, log);
        }
    }
    if (!loaded || !m_privateKeys.appendObject(item)) {
        log.logError("Failed to load private key...");
        delete item;
        return false;
    }
    return true;
}

bool ClsPem::addCertificate(const StringBuffer &body, const char *bagAttributes, LogBase &log) {
    PemCertificateSource *source = pemCertificateSource();
    if (!source) {
        log.logInfo("Certificates are not read here; the certificate item is skipped.");
        return true;
    }
    PemCertificate *cert = source->fromPemBody(body, log);
    if (!cert) return false;
    if (cert->isValidCert(log)) (void)cert->bagAttributes().setBagAttributes(bagAttributes, log);
    // Kept even when it does not parse, so the item count follows the text.
    if (!m_certs.appendObject(cert)) {
        delete cert;
        return false;
    }
    return true;
}

bool ClsPem::addPublicKey(const StringBuffer &body, LogBase &log) {
    DataBuffer der;
    if (!decodeBase64(body.getString(), body.getSize(), der)) {
        log.logError("Failed to base64 decode");
        return false;
    }
    _svPublicKey *key = _svPublicKey::createNewObject();
    if (!key) return false;
    if (!key->loadAnyDer(der, log) || !m_publicKeys.appendObject(key)) {
        log.logError("Failed to load public key");
        delete key;
        return false;
    }
    return true;
}

bool ClsPem::decryptPem(const StringBuffer &body, XString &password, DataBuffer &der, LogBase &log) {
    LogContextExitor ctx(log, "decryptPem");
    der.secureClear();
    StringBuffer mime, dekInfo, base64;
    if (!mime.append("Content-Transfer-Encoding: base64\r\n") || !mime.appendSb(body)) return false;
    if (!headerValue(mime.getString(), "DEK-Info", dekInfo)) log.logError("No DEK-Info header field.");
    StringBuffer algorithm, ivHex;
    if (!dekInfo.splitAtFirstChar(',', algorithm, ivHex) && !algorithm.appendSb(dekInfo)) return false;
    DataBuffer iv, encrypted;
    ivHex.trimWhitespace();
    if (!ivHex.hexToDataBuffer(iv)) return false;
    log.logDataSb("sbMime", mime);
    if (!encryptedPemBase64(mime, base64, log)) return false;
    if (base64.isEmpty() || !decodeBase64(base64.getString(), base64.getSize(), encrypted) || encrypted.isEmpty()) {
        log.logError("no key base64 data.");
        log.logError("Failed to parse encrypted openssl PEM.");
        return false;
    }
    algorithm.trimWhitespace();
    algorithm.toUpperCase();
    if (algorithm.isEmpty()) {
        log.logInfo("No encryption algorithm found in DEK-Info header");
        return false;
    }
    log.logDataSb("encryptionAlg", algorithm);
    const DekCipher *cipher = nullptr;
    for (const DekCipher &row : kDekCiphers)
        if (algorithm.equals(row.name)) cipher = &row;
    if (!cipher) {
        log.logError("Unsupported PEM encryption algorithm");
        log.logDataSb("algorithm", algorithm);
        return false;
    }
    log.logDataUint(cipher->tripleDesSizes ? "ivNumBytes1" : "ivNumBytes", iv.getSize());
    log.logDataUint(cipher->tripleDesSizes ? "encNumBytes1" : "encNumBytes", encrypted.getSize());

    DataBuffer ansi, utf8;
    const int forms = passwordByteForms(password, ansi, utf8);
    for (int i = 0; i < forms; ++i) {
        DataBuffer key;
        if (!setOpenSshPassword(i == 0 ? ansi : utf8, key, iv, log)) return false;
        // A second form of the password is tried when the first gives no key structure.
        if (pbeCipherRun(false, cipher->cipherId, cipher->mode, cipher->keyBits, 0, key.getData(),
                         uint32_t(cipher->keyBits / 8), iv.getData(), iv.getSize(), encrypted, der, cipher->failure,
                         log) &&
            (i + 1 == forms || looksLikeDer(der))) {
            log.logDataUint("decNumBytes", der.getSize());
            return true;
        }
    }
    log.logError(cipher->failure);
    der.secureClear();
    return false;
}

bool ClsPem::loadP7b(const DataBuffer &der, ProgressMonitor *pm, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "loadP7b");
    // Only the levels down to the certificates are decoded, so each certificate is written back with
    // its own octets.
    RcRef<Asn1> root(decodeToAsnShallow(der.getData(), der.getSize(), log));
    if (!root || !root->expandContent(false, log)) {
        log.logError("Error converting DER to XML.");
        return false;
    }
    Asn1 *contentType = root->getSubItem(0);
    if (!contentType || contentType->getTag() != 6) {
        log.logError("ASN.1 does not seem to be PKCS7 (p7b)");
        return false;
    }
    Asn1 *explicitContent = root->getSubItem(1);
    Asn1 *signedData = nullptr;
    if (explicitContent && explicitContent->getTagClass() == kAsnContext && explicitContent->isConstructed() &&
        explicitContent->expandContent(false, log))
        signedData = explicitContent->getSubItem(0);
    Asn1 *certificates = nullptr;
    if (signedData && signedData->isSequence() && signedData->expandContent(false, log)) {
        for (int i = 0; !certificates && i < signedData->numSubItems(); ++i) {
            Asn1 *child = signedData->getSubItem(i);
            if (child->getTagClass() == kAsnContext) certificates = child;
        }
    }
    if (!certificates || !certificates->isConstructed() || !certificates->expandContent(false, log)) {
        log.logError("ASN.1 does not seem to be PKCS7 (p7b).");
        return false;
    }
    PemCertificateSource *source = pemCertificateSource();
    const int n = certificates->numSubItems();
    if (log.isVerbose()) log.logDataLong("numPkcs7Certs", n);
    for (int i = 0; i < n; ++i) {
        if (log.isVerbose()) log.logInfo("Loading PKCS7 (p7b) certificate...");
        DataBuffer certDer;
        if (!certificates->getSubItem(i)->encodeDer(certDer, false, log)) {
            log.logError("Failed to convert cert XML to DER");
            return false;
        }
        PemCertificate *cert = source ? source->fromDer(certDer, log) : nullptr;
        if (!cert || !cert->isValidCert(log) || !m_certs.appendObject(cert)) {
            log.logError("Failed to create cert from DER.");
            delete cert;
            return false;
        }
        if (aborted(pm, log)) return false;
    }
    return true;
}

PemCertificate *ClsPem::certItemAt(int index) const {
    return static_cast<PemCertificate *>(m_certs.elementAt(index));
}

ClsBase *ClsPem::getCert(int index, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getCert");
    log.logDataLong("index", index);
    PemCertificate *cert = static_cast<PemCertificate *>(m_certs.elementAt(index));
    if (!cert || !cert->isValidCert(log)) return nullptr;
    findAndCopyPrivateKeyToCert(*cert, log);
    return cert->createClsCert(log);
}

void ClsPem::findAndCopyPrivateKeyToCert(PemCertificate &cert, LogBase &log) {
    StringBuffer certText;
    if (!cert.getKeyMatchText(certText, log)) return;
    for (int i = 0; i < m_privateKeys.getSize(); ++i) {
        UnshroudedKey2 *item = static_cast<UnshroudedKey2 *>(m_privateKeys.elementAt(i));
        StringBuffer keyText;
        if (!item || !item->key.getKeyMatchText(keyText, log) || !keyText.equalsIgnoreCaseSb(certText)) continue;
        (void)cert.setPrivateKey(item->key, log); // the certificate stays usable without its key
        return;
    }
}

ClsPrivateKey *ClsPem::getClsPrivateKey(int index, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getClsPrivateKey");
    UnshroudedKey2 *item = static_cast<UnshroudedKey2 *>(m_privateKeys.elementAt(index));
    if (!item) return nullptr;
    DataBuffer der;
    if (!item->key.toPrivKeyDer(true, der, log)) return nullptr;
    ClsPrivateKey *key = ClsPrivateKey::createNewObject();
    if (key && !key->loadAnyDer(der, log)) {
        key->decRefCount();
        key = nullptr;
    }
    return key;
}

bool ClsPem::loadPrivateKey(int index, _svPublicKey &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clearKey();
    UnshroudedKey2 *item = static_cast<UnshroudedKey2 *>(m_privateKeys.elementAt(index));
    return item && out.copyFrom(item->key, log);
}

bool ClsPem::loadPublicKey(int index, _svPublicKey &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clearKey();
    _svPublicKey *key = static_cast<_svPublicKey *>(m_publicKeys.elementAt(index));
    DataBuffer der;
    return key && key->toPubKeyDer(false, der, log) && out.loadAnyDer(der, log);
}

bool ClsPem::getFirstValidPrivateKey(_svPublicKey &out, LogBase &log) {
    CritSecExitor lock(this);
    return m_privateKeys.getSize() > 0 && loadPrivateKey(0, out, log);
}

bool ClsPem::getFirstValidPublicKey(_svPublicKey &out, LogBase &log) {
    CritSecExitor lock(this);
    if (m_publicKeys.getSize() > 0) return loadPublicKey(0, out, log);
    return getFirstValidPrivateKey(out, log);
}

} // namespace sarvik
