// The key container's reader of PuTTY private key files (.ppk), versions 2 and 3: header lines, the
// public and private blobs in Base64, the private blob encrypted with AES-256-CBC under a SHA-1 key
// (version 2) or AES-CBC under an Argon2 key (version 3, RFC 9106), and the HMAC that covers the
// header values and both blobs. The MAC is checked before any blob is read.

#include <memory>

#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/argon2.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"
#include "sdk/pubkey/pkcs8.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/sshdata.h"
#include "sdk/pubkey/sshkeyblob.h"

namespace sarvik {

namespace {

// The field lines after the public blob that are read at most.
const int kMaxFieldLines = 101;
// The AES block size, which is the IV length in CBC mode for every key length.
const uint32_t kIvBytes = 16;
// The length of the HMAC-SHA-256 key that version 3 takes from the end of the Argon2 output.
const uint32_t kV3MacKeyBytes = 32;

// The lines of a text, split at CR, LF or CR LF; empty lines are passed over.
class LineCursor {
public:
    // Keeps raw pointers into the text, so the buffer must outlive the cursor and stay unmodified
    // while lines are read.
    explicit LineCursor(const StringBuffer &text) : m_at(text.getString()), m_end(m_at + text.getSize()) {}

    // Hands out a pointer into the text, not a copy. The line is not null-terminated, so callers
    // must use length. For "a\r\n\r\nb" the calls give "a", then "b", then false.
    bool next(const char *&line, uint32_t &length) {
        while (m_at < m_end && (*m_at == '\r' || *m_at == '\n'))
            ++m_at;
        if (m_at >= m_end) return false;
        line = m_at;
        while (m_at < m_end && *m_at != '\r' && *m_at != '\n')
            ++m_at;
        length = static_cast<uint32_t>(m_at - line);
        return true;
    }

private:
    const char *m_at;
    const char *m_end;
};

// A field line: the name before the first ':' and the value after it, both trimmed.
struct Field {
    StringBuffer name, value;

    // Reads the next line and replaces the previous field. "Public-Lines: 6" gives "Public-Lines"
    // and "6"; a line without ':' becomes the name with an empty value. False means the end of the
    // text or a failed copy.
    bool read(LineCursor &lines) {
        const char *line = nullptr;
        uint32_t length = 0;
        name.clear();
        value.clear();
        if (!lines.next(line, length)) return false;
        StringBuffer whole;
        if (!whole.appendN(line, length)) return false;
        const bool split = whole.containsChar(':') ? whole.splitAtFirstChar(':', name, value) : name.appendSb(whole);
        if (!split) return false;
        name.trimWhitespace();
        value.trimWhitespace();
        return true;
    }
};

// A decimal count or parameter: digits only, below 2^32.
bool parseDecimal(const StringBuffer &text, uint32_t &out) {
    // The 64-bit sum cannot overflow, because it is checked after each digit: it is below 2^32
    // before the multiplication. "4294967296" is refused at its last digit, where 429496729 * 10 +
    // 6 passes the limit by one.
    uint64_t v = 0;
    for (uint32_t i = 0; i < text.getSize(); ++i) {
        const char c = text.charAt(i);
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > 0xFFFFFFFFu) return false;
    }
    out = static_cast<uint32_t>(v);
    // The loop accepts an empty text, so it is refused here.
    return !text.isEmpty();
}

// What the file states, still unverified. readHeader fills the version, names, comment and public
// blob, and readFields the rest. The private blob stays as stored, so decryption can be repeated
// with another form of the password.
struct PpkFile {
    int version = 0;
    StringBuffer algorithm, encryption, comment;
    DataBuffer publicBlob, privateBlob, mac, salt;
    bool havePrivate = false, haveMac = false;
    StringBuffer keyDerivation;
    uint32_t memoryKiB = 0, passes = 0, parallelism = 0;

    // Anything but "none" counts as encrypted. The exact comparison works because readHeader
    // lowers the case of the name.
    bool encrypted() const { return !encryption.equals("none"); }
};

// count Base64 lines, decoded into out; false when the lines run out first.
bool readBase64Lines(LineCursor &lines, uint32_t count, DataBuffer &out, bool &complete) {
    StringBuffer base64;
    base64.setSecure(true);
    complete = false;
    // The count comes from the file but reserves no memory, so an exaggerated one simply ends when
    // the lines run out.
    for (uint32_t i = 0; i < count; ++i) {
        const char *line = nullptr;
        uint32_t length = 0;
        // Running out of lines is told through complete and not through the return value, so the
        // caller can log its own numbered message. A false return means a failed append or bad
        // Base64.
        if (!lines.next(line, length)) return true;
        if (!base64.appendN(line, length)) return false;
    }
    complete = true;
    // The lines are joined before decoding, so a group of four Base64 characters may run across a
    // line end.
    return decodeBase64(base64.getString(), base64.getSize(), out);
}

// Reads the part of the file whose order is fixed: version and algorithm, encryption, comment,
// public blob. It leaves the cursor on the first line after the public blob, where readFields must
// start.
bool readHeader(LineCursor &lines, PpkFile &ppk, LogBase &log) {
    Field f;
    if (!f.read(lines)) return fail("Invalid Putty Private Key (1)", log);
    if (f.name.equalsIgnoreCase("PuTTY-User-Key-File-2")) {
        ppk.version = 2;
    } else if (f.name.equalsIgnoreCase("PuTTY-User-Key-File-3")) {
        ppk.version = 3;
    } else {
        return fail("Expecting PuTTY-User-Key-File-2 or 3", log);
    }
    log.logDataSb("algName", f.value);
    if (!ppk.algorithm.appendSb(f.value)) return false;
    if (!f.read(lines)) return fail("Invalid Putty Private Key (2)", log);
    if (!f.name.equalsIgnoreCase("Encryption")) return fail("Expecting Encryption on 2nd line", log);
    // The lower-case name is what the later comparisons expect, and it is also the form that
    // enters the MAC.
    f.value.toLowerCase();
    if (!ppk.encryption.appendSb(f.value)) return false;

    // The comment is the rest of its line as written: it is part of the MAC.
    const char *line = nullptr;
    uint32_t length = 0;
    if (!lines.next(line, length)) return fail("Invalid Putty Private Key (3)", log);
    StringBuffer commentLine;
    if (!commentLine.appendN(line, length)) return false;
    if (!commentLine.beginsWithNoCase("Comment")) return fail("Expecting Comment on 3rd line", log);
    // The longest prefix is tested first, so that one space after the colon is dropped and any
    // further ones stay: "Comment: my key" skips 9 characters and leaves "my key". Field::read
    // would not do here, because it trims the value.
    const uint32_t skip = commentLine.beginsWithNoCase("Comment: ")  ? 9
                          : commentLine.beginsWithNoCase("Comment:") ? 8
                                                                     : 7;
    if (!ppk.comment.append(commentLine.getString() + skip)) return false;

    uint32_t count = 0;
    bool complete = false;
    if (!f.read(lines)) return fail("Invalid Putty Private Key (4)", log);
    if (!f.name.equalsIgnoreCase("Public-Lines")) return fail("Expecting Public-Lines on 4th line", log);
    if (!parseDecimal(f.value, count)) return fail("Invalid Public-Lines count.", log);
    if (!readBase64Lines(lines, count, ppk.publicBlob, complete)) return false;
    return complete || fail("Invalid Putty Private Key (5)", log);
}

// Logs the name of the field but not its value when the number is invalid.
bool readParameter(const Field &f, uint32_t &out, LogBase &log) {
    if (parseDecimal(f.value, out)) return true;
    log.logError("Invalid number in a PuTTY key field.");
    log.logDataSb("field", f.name);
    return false;
}

// Takes the remaining fields in any order; a repeated field replaces the earlier one. The loop's
// limit counts field lines only, since the Base64 lines are consumed inside the Private-Lines
// branch.
bool readFields(LineCursor &lines, PpkFile &ppk, LogBase &log) {
    Field f;
    for (int i = 0; i < kMaxFieldLines && f.read(lines); ++i) {
        const StringBuffer &name = f.name;
        if (name.equalsIgnoreCase("Private-Lines")) {
            uint32_t count = 0;
            bool complete = false;
            if (!readParameter(f, count, log)) return false;
            // Drops the blob of an earlier Private-Lines field, to which the decoder's output
            // might otherwise be added.
            ppk.privateBlob.secureClear();
            if (!readBase64Lines(lines, count, ppk.privateBlob, complete)) return false;
            if (!complete) return fail("Invalid Putty Private Key (7)", log);
            ppk.havePrivate = true;
        } else if (name.equalsIgnoreCase("Private-MAC")) {
            ppk.mac.clear();
            // Invalid hex leaves haveMac false, so it is reported below as a missing MAC.
            ppk.haveMac = f.value.hexToDataBuffer(ppk.mac);
        } else if (name.equalsIgnoreCase("Key-Derivation")) {
            ppk.keyDerivation.clear();
            if (!ppk.keyDerivation.appendSb(f.value)) return false;
        } else if (name.equalsIgnoreCase("Argon2-Salt")) {
            ppk.salt.clear();
            if (!f.value.hexToDataBuffer(ppk.salt)) return fail("Invalid Argon2-Salt.", log);
        } else if (name.equalsIgnoreCase("Argon2-Memory")) {
            if (!readParameter(f, ppk.memoryKiB, log)) return false;
        } else if (name.equalsIgnoreCase("Argon2-Passes")) {
            if (!readParameter(f, ppk.passes, log)) return false;
        } else if (name.equalsIgnoreCase("Argon2-Parallelism")) {
            if (!readParameter(f, ppk.parallelism, log)) return false;
        } else {
            // Unknown fields are logged and skipped, and do not fail the load.
            log.logDataSb("unrecognizedPuttyPrivateKeyField", name);
        }
    }
    // Only these two fields are demanded of every file. The Argon2 fields are not checked here,
    // because version 2 files and unencrypted ones do not use them.
    if (!ppk.havePrivate) return fail("No Private-Lines", log);
    if (!ppk.haveMac) return fail("No Private-MAC", log);
    return true;
}

bool aesCbcDecrypt(const uint8_t *key, uint32_t keyBytes, const uint8_t *iv, const DataBuffer &in, DataBuffer &out,
                   LogBase &log) {
    // CBC works on whole 16-byte blocks, so any other length cannot be a valid encrypted blob.
    if (in.getSize() % 16 != 0) return false;
    std::unique_ptr<_svCrypt> crypt(_svCrypt::createNewObject(CRYPT_AES));
    if (!crypt) return false;
    _svSymSettings settings;
    settings.cipherMode = CIPHER_MODE_CBC;
    settings.paddingScheme = 3; // nothing is removed: the blob's padding is part of the MAC input
    settings.setKeyLength(static_cast<int>(keyBytes * 8), CRYPT_AES);
    settings.secretKey.setSecure(true);
    DataBuffer input;
    input.borrowData(in.getData(), in.getSize());
    return settings.secretKey.append(key, keyBytes) && settings.setIvBytes(iv, kIvBytes) &&
           crypt->decryptAll(settings, input, out, log);
}

// Version 2: key = SHA-1(0 || P) || SHA-1(1 || P), of which AES-256 takes 32 bytes; the IV is zero.
bool decryptV2(const DataBuffer &password, const DataBuffer &in, DataBuffer &out, LogBase &log) {
    // Two SHA-1 digests of 20 bytes each. AES-256 uses the whole first digest and the first 12
    // bytes of the second.
    uint8_t key[40];
    for (uint8_t i = 0; i < 2; ++i) {
        // The counter is hashed as four bytes, most significant first, ahead of the password.
        const uint8_t counter[4] = {0, 0, 0, i};
        const uint8_t *ranges[2] = {counter, password.getData()};
        const uint32_t lengths[2] = {4, password.getSize()};
        (void)hashByteRanges(ranges, lengths, 2, kHashSha1, key + 20 * i);
    }
    const uint8_t zeroIv[kIvBytes] = {};
    const bool ok = aesCbcDecrypt(key, 32, zeroIv, in, out, log);
    // The result is held in ok so that the key is wiped on failure as well as on success.
    secureWipe(key, sizeof(key));
    return ok;
}

// Version 3: Argon2 gives the AES key, the IV and the MAC key, in that order.
bool decryptV3(const PpkFile &ppk, const DataBuffer &password, DataBuffer &macKey, DataBuffer &out, LogBase &log) {
    if (!ppk.encryption.beginsWith("aes")) {
        log.logError("Unsupported encryption algorithm. Please report the key file's Encryption line (never the key) "
                     "to Sarvik support at support@sarvik.example.");
        log.logDataSb("encryptionAlg", ppk.encryption);
        return false;
    }
    // Only the start of the name counts: "aes256-cbc" gives 32 bytes, "aes192" 24, and any other
    // name beginning with "aes" 16.
    const uint32_t keyBytes = ppk.encryption.beginsWith("aes256") ? 32 : ppk.encryption.beginsWith("aes192") ? 24 : 16;
    Argon2Params params;
    // A missing or different Key-Derivation value is treated as Argon2id. If the file was made
    // with another variant, the derived keys differ and the MAC check fails.
    params.type = ppk.keyDerivation.equalsIgnoreCase("Argon2d")   ? ARGON2_TYPE_D
                  : ppk.keyDerivation.equalsIgnoreCase("Argon2i") ? ARGON2_TYPE_I
                                                                  : ARGON2_TYPE_ID;
    params.memoryKiB = ppk.memoryKiB;
    params.passes = ppk.passes;
    params.parallelism = ppk.parallelism;
    // All three secrets come from one Argon2 output. For aes256 that is 32 + 16 + 32 = 80 bytes:
    // the key at 0, the IV at 32 and the MAC key at 48. Argon2 output depends on the requested
    // length, so this sum must stay exact.
    params.tagLength = keyBytes + kIvBytes + kV3MacKeyBytes;
    DataBuffer keys;
    if (!argon2Derive(password.getData(), password.getSize(), ppk.salt.getData(), ppk.salt.getSize(), params, keys,
                      log))
        return fail("argon2 failed.", log);
    const uint8_t *k = keys.getData();
    return macKey.append(k + keyBytes + kIvBytes, kV3MacKeyBytes) &&
           aesCbcDecrypt(k, keyBytes, k + keyBytes, ppk.privateBlob, out, log);
}

// string(algorithm) || string(encryption) || string(comment) || string(public) || string(private).
bool macInput(const PpkFile &ppk, const StringBuffer &comment, const DataBuffer &privateBlob, DataBuffer &out) {
    // Each item is written as an SSH string with its length in front, so bytes cannot move from
    // one item to the next without changing the MAC. The private blob must be the decrypted one,
    // padding included, and the comment is passed separately because its encoding varies between
    // attempts.
    return sshWriteString(ppk.algorithm.getString(), ppk.algorithm.getSize(), out) &&
           sshWriteString(ppk.encryption.getString(), ppk.encryption.getSize(), out) &&
           sshWriteString(comment.getString(), comment.getSize(), out) &&
           sshWriteString(ppk.publicBlob.getData(), ppk.publicBlob.getSize(), out) &&
           sshWriteString(privateBlob.getData(), privateBlob.getSize(), out);
}

// Decrypts the private blob with one form of the password and checks the MAC (comment in the same
// form). True only when the MAC matches; plain then holds the private blob.
bool decryptAndVerify(const PpkFile &ppk, const DataBuffer &password, const StringBuffer &comment, DataBuffer &plain,
                      LogBase &log) {
    // verifyAnyForm may call this twice with the same buffer, so the output of a failed first
    // attempt must go before the second.
    plain.secureClear();
    plain.setSecure(true);
    DataBuffer macKey;
    macKey.setSecure(true);
    // An unencrypted file still goes through the MAC check below. In version 3 its macKey stays
    // empty, and the HMAC is computed with an empty key.
    if (!ppk.encrypted()) {
        if (!plain.appendDb(ppk.privateBlob)) return false;
    } else if (ppk.version == 2) {
        log.logInfo("Decrypting PuTTY key file v2");
        if (!decryptV2(password, ppk.privateBlob, plain, log)) return fail("Failed to decrypt private key blob.", log);
    } else {
        log.logInfo("Decrypting PuTTY key file v3");
        if (!decryptV3(ppk, password, macKey, plain, log)) return fail("Failed to decrypt private key blob.", log);
    }
    int hashId = kHashSha256;
    if (ppk.version == 2) {
        hashId = kHashSha1;
        static const char kMacKeyPrefix[] = "putty-private-key-file-mac-key";
        const uint8_t *ranges[2] = {reinterpret_cast<const uint8_t *>(kMacKeyPrefix), password.getData()};
        // The terminating zero of the prefix is not hashed. For an unencrypted file the password
        // length is forced to 0, so a password given needlessly does not change the MAC key.
        const uint32_t lengths[2] = {sizeof(kMacKeyPrefix) - 1, ppk.encrypted() ? password.getSize() : 0};
        uint8_t digest[20];
        (void)hashByteRanges(ranges, lengths, 2, kHashSha1, digest);
        const bool ok = macKey.append(digest, sizeof(digest));
        secureWipe(digest, sizeof(digest));
        if (!ok) return false;
    }
    DataBuffer input;
    input.setSecure(true);
    uint8_t mac[32];
    const uint32_t macLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    // The length is compared first, so constantTimeEquals never reads past a shorter Private-MAC.
    // macLen is 20 for SHA-1 and 32 for SHA-256, and mac has room for both.
    return macInput(ppk, comment, plain, input) &&
           Hmac::hmacBytes(input.getData(), input.getSize(), macKey.getData(), macKey.getSize(), hashId, mac, log) &&
           ppk.mac.getSize() == macLen && constantTimeEquals(mac, ppk.mac.getData(), macLen);
}

// Tries the password and comment in the process code page, then in UTF-8 when either differs.
bool verifyAnyForm(const PpkFile &ppk, XString &password, DataBuffer &plain, LogBase &log) {
    DataBuffer ansiPassword, utf8Password;
    const int passwordForms = passwordByteForms(password, ansiPassword, utf8Password);
    XString comment;
    StringBuffer ansiComment;
    if (!comment.setFromUtf8(ppk.comment.getString()) || !ansiComment.appendSb(comment.getAnsiSb())) return false;
    // When both encodings give the same bytes, as for plain ASCII, a second attempt would repeat
    // the key derivation with the same result, so it is skipped.
    const bool twoForms = passwordForms == 2 || !ansiComment.equalsSb(ppk.comment);
    if (decryptAndVerify(ppk, ansiPassword, ansiComment, plain, log)) return true;
    // The forms are paired, code page with code page and UTF-8 with UTF-8, and mixtures are not
    // tried. If only the comment differs, the password bytes are the same in both forms and the
    // first buffer is reused.
    return twoForms && decryptAndVerify(ppk, passwordForms == 2 ? utf8Password : ansiPassword, ppk.comment, plain, log);
}

// The key type the algorithm name promises; RSA and DSA are checked against what loaded.
bool typeMatches(const StringBuffer &algorithm, const _svPublicKey &key, LogBase &log) {
    if (algorithm.equals("ssh-dss")) return key.isDsa() || fail("Unexpected DSA key type.", log);
    if (algorithm.equals("ssh-ed25519") || algorithm.beginsWith("ecdsa-")) return true;
    // Every other name, "ssh-rsa" included, is accepted only if an RSA key was loaded.
    return key.isRsa() || fail("Unexpected RSA key type.", log);
}

} // namespace

// Runs the steps in a strict order: header, remaining fields, decryption with the MAC check, and
// only then the key itself. commentOut is filled once the header is read, so it can hold text even
// when the load fails later.
bool _svPublicKey::fromPuttyPrivateKey(XString &text, XString &password, StringBuffer &commentOut, LogBase &log) {
    LogContextExitor ctx(log, "fromPuttyPrivateKey");
    text.setSecure(true);
    clearKey();
    commentOut.clear();
    const StringBuffer &content = text.getUtf8Sb();
    if (log.isVerbose()) log.logDataUint("ppkSize", content.getSize());
    // The cursor points into text, which must not change until both readers below are done. They
    // share it, each going on where the other stopped.
    LineCursor lines(content);
    PpkFile ppk;
    ppk.privateBlob.setSecure(true);
    if (!readHeader(lines, ppk, log) || !commentOut.appendSb(ppk.comment) || !readFields(lines, ppk, log)) return false;
    DataBuffer plain;
    if (!verifyAnyForm(ppk, password, plain, log)) {
        log.logError("Calculated MAC does not match Private-MAC");
        log.logError(password.isEmpty() ? "Need to specify a password for this encrypted private key file."
                                        : "Invalid password");
        clearKey();
        return false;
    }
    // Reached only after the MAC has matched, so the blobs parsed here are the ones it covers. The
    // algorithm name can be compared only now, when the loaded key type is known.
    return puttyKeyBlobsToKey(ppk.publicBlob, plain, false, *this, log) && typeMatches(ppk.algorithm, *this, log);
}

} // namespace sarvik
