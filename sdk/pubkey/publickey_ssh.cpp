// The key container's SSH text forms: the one-line public key of authorized_keys and .pub files
// (RFC 4253 section 6.6 blobs in Base64), the SSH2 public-key file of RFC 4716, and the
// "openssh-key-v1" private-key file (OpenSSH PROTOCOL.key) with its bcrypt_pbkdf key derivation.

#include <memory>

#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/bcryptpbkdf.h"
#include "sdk/crypto/cipher/chachapolyssh.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/pubkey/pkcs8.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/sshdata.h"
#include "sdk/pubkey/sshkeyblob.h"

namespace sarvik {

namespace {

// A text this short without the marker of its format is the path of a file that holds it.
bool looksLikePath(XString &text, const char *marker, uint32_t maxPath) {
    return !text.containsUtf8(marker) && text.getSizeUtf8() < maxPath;
}

// A one-line key names its type first: "ssh-..." for most, "ecdsa-sha2-..." for ECDSA, whose P-256
// lines are short enough to pass for a path.
bool looksLikeOneLinePath(XString &text) {
    return looksLikePath(text, "ssh-", 200) && !text.containsUtf8("ecdsa-sha2-");
}

// The text, or the content of the file it names, read in the process code page or as UTF-8.
bool textOrFileContent(XString &text, bool isPath, bool codePageFile, StringBuffer &out, LogBase &log) {
    if (!isPath) return out.appendSb(text.getUtf8Sb());
    DataBuffer file;
    XString content;
    if (!file.loadFileX(text, log)) return false;
    const bool taken = codePageFile ? content.takeAnsiDb(file) : content.takeUtf8Db(file);
    return taken && out.appendSb(content.getUtf8Sb());
}

bool loadPublicBlobBase64(const StringBuffer &base64, _svPublicKey &key, LogBase &log) {
    DataBuffer blob;
    if (!decodeBase64(base64.getString(), base64.getSize(), blob)) return false;
    const DataBuffer noPrivate;
    return puttyKeyBlobsToKey(blob, noPrivate, true, key, log);
}

// ---- RFC 4716 ----

// A header line and the lines that continue it (each ended by a backslash), joined; line is the index
// of the header's last line on return.
bool joinHeader(const ExtPtrArraySb &lines, int &line, StringBuffer &header) {
    if (!header.appendSb(*lines.sbAt(line))) return false;
    header.trimWhitespace();
    while (header.lastChar() == '\\') {
        header.shorten(1);
        if (line + 1 >= lines.getSize()) break;
        StringBuffer next;
        if (!next.appendSb(*lines.sbAt(++line))) return false;
        next.trimWhitespace();
        if (!header.appendSb(next)) return false;
    }
    return true;
}

// The value of a "Comment:" header, its surrounding quotes removed.
bool appendCommentValue(const StringBuffer &header, StringBuffer &commentOut) {
    const char *value = header.findChar(':') + 1;
    while (*value == ' ' || *value == '\t')
        ++value;
    StringBuffer comment;
    const char quote = *value;
    if (quote == '"' || quote == '\'') ++value;
    if (!comment.append(value)) return false;
    comment.trimWhitespace();
    if ((quote == '"' || quote == '\'') && comment.lastChar() == quote) comment.shorten(1);
    return commentOut.appendSb(comment);
}

// The Base64 body between the BEGIN and END markers, and the comment from the headers.
bool scanRfc4716(const StringBuffer &text, StringBuffer &base64, StringBuffer &commentOut) {
    ExtPtrArraySb lines;
    lines.setOwnsObjects(true);
    if (!text.splitIntoLines(lines)) return false;
    enum { kSearching, kHeaders, kBody } state = kSearching;
    for (int i = 0; i < lines.getSize(); ++i) {
        const StringBuffer &line = *lines.sbAt(i);
        if (state == kSearching) {
            if (line.containsNoCase("---- BEGIN")) state = kHeaders;
            continue;
        }
        if (state == kHeaders && line.containsChar(':')) {
            StringBuffer header;
            if (!joinHeader(lines, i, header)) return false;
            if (header.beginsWithNoCase("COMMENT:") && !appendCommentValue(header, commentOut)) return false;
            continue;
        }
        state = kBody;
        if (line.containsNoCase("---- END")) break;
        if (!base64.appendSb(line)) return false;
    }
    return true;
}

// ---- openssh-key-v1 ----

const uint32_t kOpenSshMaxKeys = 64;
const uint32_t kAeadTagBytes = 16;

struct OpenSshCipher {
    const char *name;
    uint32_t keyBytes, ivBytes;
    int cipherId, mode;
    bool aead;
};

// The ciphers ssh-keygen writes. The AEAD ones carry their 16-byte tag right after the encrypted
// section; GCM takes a 12-byte nonce, ChaCha20-Poly1305 64 key bytes of which the first 32 are used.
const OpenSshCipher kOpenSshCiphers[] = {
    {"aes256-ctr", 32, 16, CRYPT_AES, CIPHER_MODE_CTR, false},
    {"aes256-cbc", 32, 16, CRYPT_AES, CIPHER_MODE_CBC, false},
    {"aes128-cbc", 16, 16, CRYPT_AES, CIPHER_MODE_CBC, false},
    {"aes128-ctr", 16, 16, CRYPT_AES, CIPHER_MODE_CTR, false},
    {"aes192-cbc", 24, 16, CRYPT_AES, CIPHER_MODE_CBC, false},
    {"aes192-ctr", 24, 16, CRYPT_AES, CIPHER_MODE_CTR, false},
    {"aes128-gcm@openssh.com", 16, 12, CRYPT_AES, CIPHER_MODE_GCM, true},
    {"aes256-gcm@openssh.com", 32, 12, CRYPT_AES, CIPHER_MODE_GCM, true},
    {"chacha20-poly1305@openssh.com", 64, 0, CRYPT_CHACHA20_POLY1305, CIPHER_MODE_CHACHA20_POLY1305, true},
    {"3des-cbc", 24, 8, CRYPT_3DES, CIPHER_MODE_CBC, false},
};

// The cipher of a name. An unknown name is tried as AES-256 (CBC when the name says so, else CTR),
// so that a wrong guess shows as unequal check ints.
OpenSshCipher cipherByName(const StringBuffer &name, LogBase &log) {
    for (const OpenSshCipher &c : kOpenSshCiphers)
        if (name.equals(c.name)) return c;
    log.logError("Unrecognized openssh cipher name");
    log.logDataSb("cipherName", name);
    if (name.beginsWith("3des")) return {"", 32, 16, CRYPT_3DES, CIPHER_MODE_CBC, false};
    return {"", 32, 16, CRYPT_AES, name.endsWith("-cbc") ? CIPHER_MODE_CBC : CIPHER_MODE_CTR, false};
}

// The fields of the file around the private section.
struct OpenSshFile {
    StringBuffer cipherName, kdfName;
    ByteReader salt;
    uint32_t rounds = 0;
    ByteReader firstPublicKey, privateSection, tag;
};

bool parseKdfOptions(const ByteReader &options, OpenSshFile &file, LogBase &log) {
    if (file.kdfName.equals("none")) return true;
    if (!file.kdfName.equals("bcrypt")) return fail("Unknown kdf name.", log);
    SshReader in(options.data(), static_cast<uint32_t>(options.remaining()));
    if (!in.getString(file.salt)) return fail("error parsing bcrypt salt", log);
    log.logDataUint("bcryptSaltLen", static_cast<uint32_t>(file.salt.remaining()));
    if (!in.getUint32(file.rounds)) return fail("error parsing bcrypt rounds", log);
    log.logDataUint("bcryptRounds", file.rounds);
    return true;
}

bool parseOpenSshFile(const DataBuffer &bytes, OpenSshFile &file, LogBase &log) {
    // The magic is followed by a zero byte; the fields start after it.
    if (bytes.getSize() <= 15 || !bytes.beginsWith("openssh-key-v1", 14))
        return fail("Key must begin with 'openssh-key-v1'", log);
    SshReader in(bytes.getData() + 15, bytes.getSize() - 15);
    ByteReader options;
    uint32_t numKeys = 0;
    if (!in.getText(file.cipherName)) return fail("no cipher name", log);
    log.logDataSb("cipherName", file.cipherName);
    if (!in.getText(file.kdfName)) return fail("no kdf name", log);
    log.logDataSb("kdfName", file.kdfName);
    if (!in.getString(options)) return fail("no kdf options", log);
    if (!in.getUint32(numKeys)) return fail("no num keys", log);
    log.logDataUint("numKeys", numKeys);
    if (numKeys == 0 || numKeys > kOpenSshMaxKeys) return fail("Unsupported number of keys.", log);
    for (uint32_t i = 0; i < numKeys; ++i) {
        ByteReader publicKey;
        if (!in.getString(publicKey)) return fail("error parsing public key", log);
        if (i == 0) file.firstPublicKey = publicKey;
    }
    log.logDataUint("szPubKey", static_cast<uint32_t>(file.firstPublicKey.remaining()));
    if (!in.getString(file.privateSection)) return fail("error parsing encrypted private keys", log);
    log.logDataUint("szEncryptedPrivKeys", static_cast<uint32_t>(file.privateSection.remaining()));
    file.tag = in.rest();
    return parseKdfOptions(options, file, log);
}

// Logs the type and size of the first public key; only for the record.
void logFirstPublicKey(const ByteReader &blob, LogBase &log) {
    SshReader in(blob.data(), static_cast<uint32_t>(blob.remaining()));
    StringBuffer type;
    ByteReader first;
    if (!in.getText(type)) {
        log.logError("no public key type");
        return;
    }
    log.logDataSb("publicKeyType", type);
    if (!in.getString(first)) {
        log.logError("error parsing public key bytes");
        return;
    }
    log.logDataUint("publicKeyByteLen", static_cast<uint32_t>(first.remaining()));
}

bool runCipher(const OpenSshCipher &cipher, const uint8_t *keyIv, const OpenSshFile &file, DataBuffer &plain,
               LogBase &log) {
    const ByteReader &section = file.privateSection;
    const uint32_t n = static_cast<uint32_t>(section.remaining());
    if (cipher.aead && file.tag.remaining() < kAeadTagBytes) return fail("The authentication tag is missing.", log);
    if (cipher.mode == CIPHER_MODE_CHACHA20_POLY1305)
        return sshChachaPolyOpen(keyIv, 0, nullptr, 0, section.data(), n, file.tag.data(), plain);
    std::unique_ptr<_svCrypt> crypt(_svCrypt::createNewObject(cipher.cipherId));
    if (!crypt) return false;
    if (cipher.mode == CIPHER_MODE_CBC && n % crypt->blockSize != 0)
        return fail("The encrypted private keys are not a whole number of cipher blocks.", log);
    _svSymSettings settings;
    settings.cipherMode = cipher.mode;
    settings.paddingScheme = 3; // the section carries its own padding, which the key reader ignores
    settings.setKeyLength(static_cast<int>(cipher.keyBytes * 8), cipher.cipherId);
    settings.secretKey.setSecure(true);
    if (!settings.secretKey.append(keyIv, cipher.keyBytes) ||
        !settings.setIvBytes(keyIv + cipher.keyBytes, cipher.ivBytes) ||
        (cipher.aead && !settings.authTag.append(file.tag.data(), kAeadTagBytes)))
        return false;
    DataBuffer in;
    in.borrowData(section.data(), n);
    return crypt->decryptAll(settings, in, plain, log);
}

// Derives key and IV from one form of the password and decrypts the private section.
bool decryptWith(const DataBuffer &password, const OpenSshFile &file, const OpenSshCipher &cipher, DataBuffer &plain,
                 LogBase &log) {
    const uint32_t wanted = cipher.keyBytes + cipher.ivBytes;
    DataBuffer keyIv;
    _svBcrypt bcrypt;
    if (!bcrypt.bcryptPbkdf(password.getData(), password.getSize(), file.salt.data(),
                            static_cast<uint32_t>(file.salt.remaining()), file.rounds, wanted, keyIv, log))
        return fail("bcryptPbkdf failed.", log);
    log.logDataUint("symKeyIvSize", keyIv.getSize());
    if (keyIv.getSize() != wanted) return fail("Bcrypt produced wrong number of bytes.", log);
    plain.secureClear();
    plain.setSecure(true);
    if (runCipher(cipher, keyIv.getData(), file, plain, log)) return true;
    return fail("Failed to decrypt private keys.", log);
}

// Whether the decrypted section starts with two equal check ints (a wrong password makes them differ).
bool checkIntsEqual(const DataBuffer &plain, bool logThem, LogBase &log) {
    ByteReader in(plain);
    uint32_t check1 = 0, check2 = 0;
    if (!in.getU32BE(check1) || !in.getU32BE(check2)) return false;
    if (check1 == check2) return true;
    if (logThem) {
        log.logError("checkint's are not equal.");
        log.logDataHex("checkint_1", check1);
        log.logDataHex("checkint_2", check2);
    }
    return false;
}

// Decrypts with the password in UTF-8, then, when its code-page form differs and the first did not
// give equal check ints, with that.
bool decryptPrivateSection(XString &password, const OpenSshFile &file, DataBuffer &plain, LogBase &log) {
    if (file.kdfName.equals("none")) return fail("The private keys are encrypted but the kdf is none.", log);
    const OpenSshCipher cipher = cipherByName(file.cipherName, log);
    DataBuffer ansi, utf8;
    const int forms = passwordByteForms(password, ansi, utf8);
    for (int i = 0; i < forms; ++i) {
        const bool last = i + 1 == forms;
        LogNull quiet(log);
        LogBase &attemptLog = last ? log : static_cast<LogBase &>(quiet);
        if (decryptWith(forms == 2 && i == 0 ? utf8 : ansi, file, cipher, plain, attemptLog) &&
            (last || checkIntsEqual(plain, false, quiet)))
            return true;
    }
    return false;
}

} // namespace

bool _svPublicKey::loadOpenSshPublicKey(XString &text, StringBuffer &commentOut, LogBase &log) {
    LogContextExitor ctx(log, "loadOpenSshPublicKey");
    commentOut.clear();
    if (text.containsUtf8("BEGIN SSH")) {
        log.logInfo("This is really an Rfc4716 PEM public key.");
        return loadRfc4716PublicKey(text, commentOut, log);
    }
    clearKey();
    const bool isPath = looksLikeOneLinePath(text);
    if (isPath) log.logInfo("This must be a filename and not the actual key content.");
    StringBuffer line;
    if (!textOrFileContent(text, isPath, true, line, log)) return false;
    line.collapseWhitespace();
    line.trimWhitespace();
    ExtPtrArraySb tokens;
    tokens.setOwnsObjects(true);
    if (!line.split(tokens, ' ', false, false) || tokens.getSize() < 2) return false;
    // The first token names the type, but the blob's own type decides; only the first comment word is kept.
    if (!loadPublicBlobBase64(*tokens.sbAt(1), *this, log)) return false;
    return tokens.getSize() < 3 || commentOut.appendSb(*tokens.sbAt(2));
}

bool _svPublicKey::loadRfc4716PublicKey(XString &text, StringBuffer &commentOut, LogBase &log) {
    LogContextExitor ctx(log, "loadRfc4716PublicKey");
    commentOut.clear();
    clearKey();
    StringBuffer content, base64;
    if (!textOrFileContent(text, looksLikePath(text, "BEGIN", 100), false, content, log)) return false;
    if (!scanRfc4716(content, base64, commentOut)) return false;
    if (base64.isEmpty()) return fail("No Base64 key content found.", log);
    return loadPublicBlobBase64(base64, *this, log);
}

bool _svPublicKey::loadOpenSshKeyV1(const DataBuffer &bytes, XString &password, LogBase &log) {
    LogContextExitor ctx(log, "loadOpenSshKeyV1");
    clearKey();
    OpenSshFile file;
    if (!parseOpenSshFile(bytes, file, log)) return false;
    logFirstPublicKey(file.firstPublicKey, log);
    DataBuffer plain;
    plain.setSecure(true);
    if (file.cipherName.equals("none")) {
        if (!plain.append(file.privateSection.data(), file.privateSection.remaining())) return false;
    } else if (!decryptPrivateSection(password, file, plain, log)) {
        return false;
    }
    if (plain.getSize() < 8) {
        log.logError("checkints not present.");
        log.logDataUint("privKeysSize", plain.getSize());
        return false;
    }
    if (!checkIntsEqual(plain, true, log)) return false;
    DataBuffer entry;
    entry.setSecure(true);
    if (!entry.append(plain.getData() + 8, plain.getSize() - 8)) return false;
    if (openSShPrivKeyBlobToKey(entry, *this, log)) return true;
    return fail("Failed to load private key blob...", log);
}

} // namespace sarvik
