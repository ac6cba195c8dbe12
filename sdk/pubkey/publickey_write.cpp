// The key container's emitters: which encoder, which PEM label and which protection each request
// gets. EC public keys are written with the named-curve OID (RFC 5480), the form every reader takes.

#include "sdk/codecs/contentcoding.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/ed25519key.h"
#include "sdk/pubkey/pbe.h"
#include "sdk/pubkey/pemarmour.h"
#include "sdk/pubkey/pkcs8.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsakey.h"

namespace sarvik {

// algForm changes the result for RSA alone, where true gives the bare PKCS#1 key and false the
// wrapped form; the other key types have a single public encoding here. There is no isPrivateKey()
// test, so a container holding a private key passes through the same branches.
bool _svPublicKey::toPubKeyDer(bool algForm, DataBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "toPubKeyDer");
    out.clear();
    if (m_rsa) return algForm ? m_rsa->toRsaPkcs1PublicKeyDer(out, log) : m_rsa->toRsaPkcs8PublicKeyDer(out, log);
    if (m_dsa) return m_dsa->toDsaPkcs8PublicKeyDer(out, log);
    if (m_ecc) return m_ecc->toPublicKeyDer(false, out, log);
    if (m_ed25519) return m_ed25519->toPublicKeyDer(out, log);
    log.logError("No public key.");
    return false;
}

// Picks the encoder by the key object that is set; algForm true asks for the algorithm's own
// layout, false for PKCS#8. The PEM methods below build on it.
bool _svPublicKey::toPrivKeyDer(bool algForm, DataBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "toPrivKeyDer");
    // Cleared and marked secure before the checks, so a refused request leaves no earlier key in
    // out, and callers may pass a plain buffer.
    out.secureClear();
    out.setSecure(true);
    if (isEmpty()) {
        log.logError("No private key.");
        return false;
    }
    if (!isPrivateKey()) {
        // The refusal is the same either way; only the message depends on verbose logging.
        if (log.isVerbose()) log.logError("This is a public key, not a private key...");
        return false;
    }
    if (m_rsa) return algForm ? m_rsa->toRsaPkcs1PrivateKeyDer(out, log) : m_rsa->toRsaPkcs8PrivateKeyDer(out, log);
    if (m_dsa) return algForm ? m_dsa->toDsaPkcs1PrivateKeyDer(out, log) : m_dsa->toDsaPkcs8PrivateKeyDer(out, log);
    if (m_ecc) return algForm ? m_ecc->toEccPkcs1PrivateKeyDer(out, log) : m_ecc->toEccPkcs8PrivateKeyDer(out, log);
    // The last case uses m_ed25519 without a test, which relies on isEmpty() being true whenever
    // none of the four key pointers is set.
    if (algForm) return m_ed25519->toEd25519PrivateKeyDer(out, log);
    // Only the PKCS#8 form of Ed25519 is handed the container's comment; an empty one is passed as
    // null with the flag off.
    const bool withComment = !m_comment.isEmpty();
    return m_ed25519->toEd25519Pkcs8PrivateKeyDer(withComment, withComment ? m_comment.getString() : nullptr, out, log);
}

bool _svPublicKey::toPrivKeyXml(StringBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "toPrivKeyXml");
    out.secureClear();
    out.setSecure(true);
    if (isEmpty()) {
        log.logError("No private key.");
        return false;
    }
    if (!isPrivateKey()) {
        if (log.isVerbose()) log.logError("This is a public key, not a private key.");
        return false;
    }
    if (m_rsa) return m_rsa->toRsaPrivateKeyXml(out, log);
    if (m_dsa) return m_dsa->toDsaKeyXml(true, out, log);
    if (m_ecc) return m_ecc->toEccPrivateKeyXml(out, log);
    return m_ed25519->toXml(out, log);
}

bool _svPublicKey::toPublicKeyPem(bool algForm, StringBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "toPublicKeyPem");
    if (m_rsa) return m_rsa->toRsaPublicKeyPem(algForm, out, log);
    if (m_dsa) return m_dsa->toDsaPublicKeyPem(out, log);
    if (m_ecc) return m_ecc->toEccPublicKeyPem(false, out, log);
    // Ed25519 is armoured here from its DER, while the other types write their own PEM. algForm
    // has no effect on it.
    if (m_ed25519) {
        DataBuffer der;
        return m_ed25519->toPublicKeyDer(der, log) && writePemArmour("PUBLIC KEY", der, out, log);
    }
    log.logError("No public key.");
    return false;
}

bool _svPublicKey::toPrivateKeyPem(bool algForm, StringBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "toPrivateKeyPem");
    if (isEmpty()) {
        log.logError("No public key.");
        return false;
    }
    // SEC 1 keeps its own label ("EC PRIVATE KEY"): under "PRIVATE KEY" readers expect PKCS#8.
    if (m_rsa) return m_rsa->toRsaPrivateKeyPem(algForm, out, log);
    if (m_dsa) return m_dsa->toDsaPrivateKeyPem(algForm, out, log);
    if (m_ecc) return m_ecc->toEccPrivateKeyPem(algForm, out, log);
    // Needs no setSecure() of its own, since toPrivKeyDer marks the buffer before filling it.
    DataBuffer der;
    return toPrivKeyDer(algForm, der, log) && writePemArmour("PRIVATE KEY", der, out, log);
}

bool _svPublicKey::toKeyPem(bool algForm, StringBuffer &out, LogBase &log) const {
    return isPrivateKey() ? toPrivateKeyPem(algForm, out, log) : toPublicKeyPem(algForm, out, log);
}

bool _svPublicKey::toPrivateKeyEncryptedPem(bool algForm, XString &password, int cipherId, int keyBits,
                                            unsigned ivBytes, StringBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "toPrivateKeyEncryptedPem");
    // Done ahead of the first return, so the password is marked even when the request is refused.
    password.setSecure(true);
    if (!isPrivateKey()) {
        log.logError("Not a private key.");
        return false;
    }
    // Traditional PEM holds the algorithm's own form; an EncryptedPrivateKeyInfo always holds a
    // PrivateKeyInfo (RFC 5958), whatever the flag, so that every reader can open it.
    const bool traditional = algForm && (m_rsa || m_dsa);
    DataBuffer der;
    // One flag selects both the inner DER and the wrapper, which keeps them matched. An EC key
    // with algForm true gives traditional == false, hence PKCS#8 DER under "ENCRYPTED PRIVATE
    // KEY".
    if (!toPrivKeyDer(traditional, der, log)) return false;
    // cipherId, keyBits and ivBytes are not passed on: the traditional form has a fixed cipher,
    // and they matter only to the PKCS#8 path below.
    if (traditional) return toTraditionalEncryptedPem(der, password, out, log);
    DataBuffer encrypted;
    StringBuffer block;
    // The chain stops at the first failure. If out holds text that does not end in CRLF, the block
    // starts with one so that the BEGIN line opens a new line; out itself stays untouched until
    // the block is complete.
    if (!getPkcs8Encrypted(der, password, cipherId, keyBits, ivBytes, encrypted, log) ||
        !(out.isEmpty() || out.endsWith("\r\n") || block.append("\r\n")) ||
        !writePemArmour("ENCRYPTED PRIVATE KEY", encrypted, block, log))
        return false;
    return out.appendSb(block);
}

// "RSA PRIVATE KEY" or "DSA PRIVATE KEY" with "Proc-Type: 4,ENCRYPTED" and "DEK-Info: DES-EDE3-CBC,<IV>",
// the form the OpenSSL tools read with -passin. Made in a temporary and appended whole.
bool _svPublicKey::toTraditionalEncryptedPem(const DataBuffer &der, XString &password, StringBuffer &out,
                                             LogBase &log) const {
    DataBuffer iv, key, pw, encrypted;
    pw.setSecure(true);
    // The IV must exist before the key is derived, because this PEM format also uses it as the
    // derivation's salt. Eight bytes is one DES block.
    if (!genRandomBytesDb(8, iv)) {
        log.logError("Failed to generate random IV.");
        return false;
    }
    if (!pw.appendSb(password.getAnsiSb()) || !setOpenSshPassword(pw, key, iv, log)) return false;
    // CRYPT_DES with 192 key bits means triple DES: 24 key bytes, three DES keys of 8, which has
    // to agree with the DES-EDE3-CBC named in the header below.
    if (!pbeCipherRun(true, CRYPT_DES, CIPHER_MODE_CBC, 192, 0, key.getData(), 24, iv.getData(), iv.getSize(), der,
                      encrypted, "Failed to create the 3DES cipher.", log))
        return false;

    // Reached only for RSA or DSA keys, so anything that is not DSA is RSA.
    const char *word = m_dsa ? "DSA" : "RSA";
    StringBuffer block;
    ContentCoding coding;
    coding.setLineLength(64);
    // The order is the file layout: the IV goes out as 16 hex digits, from which a reader
    // rederives the key, and the empty line after it ends the headers. Base64 follows in lines of
    // 64, so 104 encrypted bytes give 140 characters, as 64, 64 and 12.
    const bool ok = (out.isEmpty() || out.endsWith("\r\n") || block.append("\r\n")) &&
                    block.append3("-----BEGIN ", word, " PRIVATE KEY-----\r\n") &&
                    block.append("Proc-Type: 4,ENCRYPTED\r\nDEK-Info: DES-EDE3-CBC,") &&
                    DataBuffer::appendHexWith(iv.getData(), iv.getSize(), false, 0, block) &&
                    block.append("\r\n\r\n") &&
                    coding.encodeBase64Lines(encrypted.getData(), encrypted.getSize(), block) &&
                    block.append3("-----END ", word, " PRIVATE KEY-----\r\n");
    return ok && out.appendSb(block);
}

} // namespace sarvik
