/*
 * Holds the cipher suite table and turns an allowed-ciphers text into the list of two-byte suite
 * ids to offer. build sends the text either to buildDefault, which walks the whole table, or to
 * buildExplicit, which handles one comma-separated item at a time. Both paths filter rows through
 * the switches and end in append, which records each id in m_list and in m_added. Table order is
 * therefore the order of preference, within each item for an explicit list. applyOptions has to
 * run before build to have an effect, and build does not clear what the builder already holds.
 */
#include "sdk/tls/tlssuites.h"

#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/net/connsettings.h"

namespace sarvik {

namespace {

// Short names for the table's columns.
const int AES = CRYPT_AES, CHACHA = CRYPT_CHACHA20, TDES = CRYPT_3DES, RC4 = CRYPT_ARC4, DES = CRYPT_DES;
// CCP is a mode of its own, so gcmAllowed and the other tests against GCM do not touch the
// ChaCha20 rows.
const int CBC = CIPHER_MODE_CBC, GCM = CIPHER_MODE_GCM, CCP = CIPHER_MODE_CHACHA20_POLY1305, STREAM = kTlsModeStream;
const int NONE = kHashNone, SHA1 = kHashSha1, MD5 = kHashMd5, SHA256 = kHashSha256, SHA384 = kHashSha384;

// Judges the cipher alone, whatever its mode, so it catches RC4 (STREAM) as well as DES and 3DES
// (CBC).
bool isLegacyCipher(int cipher) {
    return cipher == CRYPT_DES || cipher == CRYPT_RC2 || cipher == CRYPT_ARC4 || cipher == CRYPT_3DES;
}

} // namespace

// clang-format off
const TlsCipherSuite kTlsCipherSuites[kTlsCipherSuiteRows + 1] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", kKxTls13, AES, GCM, NONE, SHA256, 0, 16, 4, 8, 16, 12},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", kKxTls13, CHACHA, CCP, NONE, SHA256, 0, 32, 12, 0, 16, 12},
    {0x1302, "TLS_AES_256_GCM_SHA384", kKxTls13, AES, GCM, NONE, SHA384, 0, 32, 4, 8, 16, 12},
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", kKxEcdheEcdsa, AES, GCM, NONE, SHA256, 0, 16, 4, 8, 16, 12},
    {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", kKxEcdheRsa, CHACHA, CCP, NONE, SHA256, 0, 32, 12, 0, 16, 12},
    {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", kKxEcdheEcdsa, CHACHA, CCP, NONE, SHA256, 0, 32, 12, 0, 16, 12},
    {0xccaa, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", kKxDheRsa, CHACHA, CCP, NONE, SHA256, 0, 32, 12, 0, 16, 12},
    {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", kKxEcdheRsa, AES, CBC, SHA1, SHA256, 20, 16, 16, 16, 0, 12},
    {0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA", kKxDheRsa, AES, CBC, SHA1, SHA256, 20, 16, 16, 16, 0, 12},
    {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA", kKxRsa, AES, CBC, SHA1, SHA256, 20, 16, 16, 16, 0, 12},
    {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", kKxEcdheRsa, AES, CBC, SHA1, SHA256, 20, 32, 16, 16, 0, 12},
    {0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA", kKxDheRsa, AES, CBC, SHA1, SHA256, 20, 32, 16, 16, 0, 12},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", kKxRsa, AES, CBC, SHA1, SHA256, 20, 32, 16, 16, 0, 12},
    {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", kKxEcdheRsa, AES, CBC, SHA256, SHA256, 32, 16, 16, 16, 0, 12},
    {0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", kKxDheRsa, AES, CBC, SHA256, SHA256, 32, 16, 16, 16, 0, 12},
    {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256", kKxRsa, AES, CBC, SHA256, SHA256, 32, 16, 16, 16, 0, 12},
    {0x006b, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256", kKxDheRsa, AES, CBC, SHA256, SHA256, 32, 32, 16, 16, 0, 12},
    {0x003d, "TLS_RSA_WITH_AES_256_CBC_SHA256", kKxRsa, AES, CBC, SHA256, SHA256, 32, 32, 16, 16, 0, 12},
    {0xc028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", kKxEcdheRsa, AES, CBC, SHA384, SHA384, 48, 32, 16, 16, 0, 12},
    {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", kKxEcdheRsa, AES, GCM, NONE, SHA256, 0, 16, 4, 8, 16, 12},
    {0x009e, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", kKxDheRsa, AES, GCM, NONE, SHA256, 0, 16, 4, 8, 16, 12},
    {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256", kKxRsa, AES, GCM, NONE, SHA256, 0, 16, 4, 8, 16, 12},
    {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", kKxEcdheRsa, AES, GCM, NONE, SHA384, 0, 32, 4, 8, 16, 12},
    {0x009f, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", kKxDheRsa, AES, GCM, NONE, SHA384, 0, 32, 4, 8, 16, 12},
    {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384", kKxRsa, AES, GCM, NONE, SHA384, 0, 32, 4, 8, 16, 12},
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", kKxEcdheEcdsa, AES, GCM, NONE, SHA256, 0, 16, 4, 8, 16, 12},
    {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", kKxEcdheEcdsa, AES, CBC, SHA1, 0, 20, 16, 16, 16, 0, 12},
    {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", kKxEcdheEcdsa, AES, CBC, SHA256, SHA256, 32, 16, 16, 16, 0, 12},
    {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", kKxEcdheEcdsa, AES, CBC, SHA1, 0, 20, 32, 16, 16, 0, 12},
    {0xc024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", kKxEcdheEcdsa, AES, CBC, SHA384, SHA384, 48, 32, 16, 16, 0, 12},
    {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", kKxEcdheEcdsa, AES, GCM, NONE, SHA384, 0, 32, 4, 8, 16, 12},
    {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", kKxEcdheRsa, TDES, CBC, SHA1, SHA256, 20, 24, 8, 8, 0, 12},
    {0x0016, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA", kKxDheRsa, TDES, CBC, SHA1, SHA256, 20, 24, 8, 8, 0, 12},
    {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", kKxRsa, TDES, CBC, SHA1, SHA256, 20, 24, 8, 8, 0, 12},
    {0xc011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", kKxEcdheRsa, RC4, STREAM, SHA1, SHA256, 20, 16, 0, 0, 0, 12},
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA", kKxRsa, RC4, STREAM, SHA1, SHA256, 20, 16, 0, 0, 0, 12},
    {0x0004, "TLS_RSA_WITH_RC4_128_MD5", kKxRsa, RC4, STREAM, MD5, SHA256, 16, 16, 0, 0, 0, 12},
    {0x0015, "TLS_DHE_RSA_WITH_DES_CBC_SHA", kKxDheRsa, DES, CBC, SHA1, SHA256, 20, 8, 8, 8, 0, 12},
    {0x0009, "TLS_RSA_WITH_DES_CBC_SHA", kKxRsa, DES, CBC, SHA1, SHA256, 20, 8, 8, 8, 0, 12},
    {0x0000, "TLS_NULL_WITH_NULL_NULL", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// clang-format on

const TlsCipherSuite kTlsNullSuite = {0, "NULL", 0, CRYPT_NONE, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Anything but SHA-384 becomes SHA-256, including the rows that store 0: 0xc009 gives SHA-256,
// 0xc030 gives SHA-384.
int TlsCipherSuite::prfHash() const {
    return prfHashId == kHashSha384 ? kHashSha384 : kHashSha256;
}

// The first match wins. 0xc02b stands in the table twice with equal contents, so it does not
// matter which row is returned. The loop stops one short of the array's size, so the last element
// is never a result.
const TlsCipherSuite *findCipherSuiteById(uint16_t id) {
    for (int i = 0; i < kTlsCipherSuiteRows; ++i)
        if (kTlsCipherSuites[i].id == id) return &kTlsCipherSuites[i];
    return nullptr;
}

// Takes the bytes in the order append writes them: 0xc0 and 0x2f give 0xc02f.
const TlsCipherSuite *findCipherSuite(uint8_t high, uint8_t low) {
    return findCipherSuiteById(static_cast<uint16_t>(high << 8 | low));
}

// The default serves MD5 but also answers 16 for kHashNone, so a caller must deal with suites that
// have no MAC hash before asking.
int tlsMacLength(int macHashId) {
    switch (macHashId) {
    case kHashSha1:
        return 20;
    case kHashSha256:
        return 32;
    case kHashSha384:
        return 48;
    default:
        return 16;
    }
}

// Options can only turn a family off, never back on. The names are found as substrings, yet they
// do not collide: TLS_NO_ECDHE does not contain TLS_NO_DHE, because an E follows TLS_NO_.
void TlsSuiteSwitches::applyOptions(const LogBase &log) {
    const StringBuffer &options = log.uncommonOptions();
    if (!options.contains("TLS_NO_")) return;
    if (options.contains("TLS_NO_GCM")) gcmAllowed = false;
    if (options.contains("TLS_NO_DHE")) dheAllowed = false;
    if (options.contains("TLS_NO_ECDHE")) ecdheAllowed = false;
}

// GCM needs a hello minor version of at least 3 (TLS 1.2), so 0xc02f is refused at 2. The GCM
// tests go by mode, not key exchange, so they also cover the TLS 1.3 rows 0x1301 and 0x1302.
bool TlsSuiteSwitches::admitsFamily(const TlsCipherSuite &row, int helloMinor) const {
    if (row.cipherMode == GCM && helloMinor < 3) return false;
    if (row.isDhe() && !dheAllowed) return false;
    if (row.isEcdhe() && !ecdheAllowed) return false;
    return row.cipherMode != GCM || gcmAllowed;
}

// ---------------------------------------------------------------------------------------------
// The offered list

bool TlsSuiteListBuilder::isListed(uint16_t id) const {
    return m_added.firstIndexOf(id) >= 0;
}

// The filter of the explicit path. buildDefault repeats the same tests one by one so that it can
// log why a row was skipped; a change to admitsFamily has to be made there too.
bool TlsSuiteListBuilder::admits(const TlsCipherSuite &row) const {
    return m_switches.admitsFamily(row, m_helloMinor) && !isListed(row.id);
}

// Writes the high byte first, so 0xc02f goes out as c0 2f. m_list and m_added must stay in step,
// or isListed would miss a suite; a failure between the two leaves them uneven, which is why
// callers give up on false.
bool TlsSuiteListBuilder::append(const TlsCipherSuite &row, LogBase &log) {
    if (!m_list.appendTwoBytes(static_cast<uint8_t>(row.id >> 8), static_cast<uint8_t>(row.id))) return false;
    if (!m_added.append(row.id)) return false;
    if (log.isVerbose()) log.logData("cipherSuite", row.name);
    return true;
}

// True means that nothing failed, not that a suite was added: "rsa2048" alone only sets the key
// size. "all" and "best-practices" count only as the entire text; inside a comma-separated list
// they are logged as unrecognized.
bool TlsSuiteListBuilder::build(const char *allowedCiphers, _clsTls &settings, LogBase &log) {
    if (log.isVerbose()) {
        log.logDataLong("m_reqMajorVersion", 3);
        log.logDataLong("m_reqMinorVersion", m_helloMinor);
        log.logData("AllowedCiphers", allowedCiphers ? allowedCiphers : "");
    }
    StringBuffer text;
    if (!text.append(allowedCiphers ? allowedCiphers : "")) return false;
    text.trimWhitespace();
    if (text.isEmpty() || text.equalsIgnoreCase("all")) return buildDefault(false, settings, log);
    if (text.equalsIgnoreCase("best-practices")) return buildDefault(true, settings, log);
    return buildExplicit(text.getString(), settings, log);
}

// Best practices overwrites the minimum RSA size with 1024; the plain default leaves the caller's
// setting alone.
bool TlsSuiteListBuilder::buildDefault(bool bestPractices, _clsTls &settings, LogBase &log) {
    const bool verbose = log.isVerbose();
    if (bestPractices) {
        if (verbose) log.logInfo("Using best-practices for TLS cipher suites.");
        settings.m_minAcceptableRsaSize = 1024;
    } else if (verbose) {
        log.logInfo("Allowing all default SSL/TLS cipher suites.");
    }
    for (int i = 0; i < kTlsCipherSuiteRows; ++i) {
        const TlsCipherSuite &row = kTlsCipherSuites[i];
        // Only the first reason that applies is kept, so a GCM row under an old hello is logged as
        // needing TLS 1.2 even when GCM is also switched off.
        const char *skip = nullptr;
        if (row.cipherMode == GCM && m_helloMinor < 3)
            skip = "skip_requiresTls12";
        else if (row.isDhe() && !m_switches.dheAllowed)
            skip = "skip_requiresDHE";
        else if (row.isEcdhe() && !m_switches.ecdheAllowed)
            skip = "skip_requiresECDHE";
        else if (row.cipherMode == GCM && !m_switches.gcmAllowed)
            skip = "skip_requiresGCM";
        if (skip) {
            if (verbose) log.logData(skip, row.name);
            continue;
        }
        // The second hello after a HelloRetryRequest is TLS 1.3 only: AEAD suites, no legacy ciphers.
        if (m_afterHelloRetry && row.cipherMode == CBC) continue;
        // RC4 rows are STREAM and would slip past the CBC test above after a retry. Under best
        // practices alone, this drops RC4, DES and 3DES but keeps AES in CBC mode.
        if ((bestPractices || m_afterHelloRetry) && isLegacyCipher(row.bulkCipher)) continue;
        // Drops the second 0xc02b row, so that suite keeps its early place in the list.
        if (isListed(row.id)) continue;
        if (!append(row, log)) return false;
    }
    return true;
}

// Items are handled in the order written, which becomes the order offered: "aes256,aes128" puts
// the 32-byte AES suites ahead of the 16-byte ones.
bool TlsSuiteListBuilder::buildExplicit(const char *text, _clsTls &settings, LogBase &log) {
    if (log.isVerbose()) log.logData("allowedTlsCiphers", text);
    StringBuffer upper;
    if (!upper.append(text)) return false;
    upper.toUpperCase();
    ExtPtrArraySb items;
    bool ok = upper.split(items, ',', false, false);
    for (int i = 0; ok && i < items.getSize(); ++i) {
        StringBuffer *item = items.sbAt(i);
        if (!item) continue;
        item->trimWhitespace();
        ok = addItem(item->getString(), settings, log);
    }
    // The loop ends through ok instead of returning, so the split strings are released after a
    // failure too.
    items.removeAllSbs();
    return ok;
}

// Expects a trimmed, upper-case item, since the comparisons are exact. An unknown item is logged
// and still returns true, so a misspelling does not stop the rest; false comes only from a failed
// append.
bool TlsSuiteListBuilder::addItem(const char *item, _clsTls &settings, LogBase &log) {
    const StringBuffer sb(item);
    // The name alone selects the row here, so the zeros for cipher and key length are not looked
    // at. A TLS_ name that matches no row adds nothing and is not logged.
    if (sb.beginsWith("TLS_")) return addSuitesByCipher(0, 0, item, log);
    // After a HelloRetryRequest this item and 3DES count as handled but add nothing.
    if (sb.equals("RC4") || sb.equals("ARC4") || sb.equals("ARCFOUR"))
        return m_afterHelloRetry || addSuitesByCipher(CRYPT_ARC4, 16, nullptr, log);
    if (sb.equals("3DES-CBC") || sb.equals("3DES"))
        return m_afterHelloRetry || addSuitesByCipher(CRYPT_3DES, 24, nullptr, log);
    if (sb.equals("AES128-CBC") || sb.equals("AES128")) return addSuitesByCipher(CRYPT_AES, 16, nullptr, log);
    if (sb.equals("AES256-CBC") || sb.equals("AES256")) return addSuitesByCipher(CRYPT_AES, 32, nullptr, log);
    // The 32-byte rows go in first, so AES-256 is preferred over AES-128 whatever the table order.
    if (sb.equals("AES"))
        return addSuitesByCipher(CRYPT_AES, 32, nullptr, log) && addSuitesByCipher(CRYPT_AES, 16, nullptr, log);
    if (sb.equals("GCM")) return addSuitesByMode(GCM, log);
    // A size item is ignored after a lower one; RSA512 always applies.
    if (sb.equals("RSA512")) {
        settings.m_minAcceptableRsaSize = 512;
        m_gave512 = true;
    } else if (sb.equals("RSA1024")) {
        // Of RSA1024 and RSA2048, the first one given decides: "RSA2048,RSA1024" stays at 2048 and
        // "RSA1024,RSA2048" stays at 1024. RSA512 anywhere in the list ends at 512.
        if (!m_gave512 && !m_gave2048) settings.m_minAcceptableRsaSize = 1024;
        m_gave1024 = true;
    } else if (sb.equals("RSA2048")) {
        if (!m_gave512 && !m_gave1024) settings.m_minAcceptableRsaSize = 2048;
        m_gave2048 = true;
    } else if (!sb.equals("SECURE-RENEGOTIATION")) {
        // (Renegotiation always requires RFC 5746 here, so SECURE-RENEGOTIATION asks for nothing more.)
        log.logData("unrecognizedAllowedCipher", item);
    }
    return true;
}

// With a name, only the name is compared; without one, cipher and key length must both match. Mode
// is not compared, so AES with 16 bytes brings in 0x1301 and 0xc02f as well as the CBC rows.
bool TlsSuiteListBuilder::addSuitesByCipher(int bulkCipher, int keyLen, const char *name, LogBase &log) {
    for (int i = 0; i < kTlsCipherSuiteRows; ++i) {
        const TlsCipherSuite &row = kTlsCipherSuites[i];
        if (name) {
            if (!StringBuffer(row.name).equals(name)) continue;
        } else if (row.bulkCipher != bulkCipher || row.keyLen != keyLen) {
            continue;
        }
        // A row that is refused or already listed is passed over quietly; only a failed append
        // ends the walk.
        if (admits(row) && !append(row, log)) return false;
    }
    return true;
}

// Takes both key lengths in table order. After "aes256,gcm", the 32-byte GCM rows keep their
// earlier places and only the 16-byte ones are added.
bool TlsSuiteListBuilder::addSuitesByMode(int cipherMode, LogBase &log) {
    for (int i = 0; i < kTlsCipherSuiteRows; ++i) {
        const TlsCipherSuite &row = kTlsCipherSuites[i];
        if (row.cipherMode == cipherMode && admits(row) && !append(row, log)) return false;
    }
    return true;
}

} // namespace sarvik
