// The cipher suites the engine knows (RFC 5246, 5288, 5289, 7905, 8446 and their predecessors): one
// constant table, which is the only source of a suite's key exchange, cipher, mode, hashes and
// lengths; the switches that drop suite families; and how a ClientHello's list is built from the
// AllowedCiphers setting.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class ExtIntArray;
class LogBase;
class _clsTls;

// Key-exchange kinds of the table. 5 (unsigned DHE) is treated like 3 everywhere; no row has it.
enum TlsKeyExchangeKind { kKxRsa = 1, kKxDheRsa = 3, kKxDhe = 5, kKxEcdheRsa = 8, kKxEcdheEcdsa = 10, kKxTls13 = 20 };

// The cipher-mode value of stream suites; CBC (0), GCM (6) and ChaCha20-Poly1305 (7) share the
// cipher framework's numbers.
const int kTlsModeStream = 99;

struct TlsCipherSuite {
    uint16_t id;
    const char *name;
    int32_t kxKind;
    int32_t bulkCipher; // cipher id: 2 AES, 7 DES, 9 RC4, 12 ChaCha20, 777 triple DES, 5 none
    int32_t cipherMode;
    int32_t macHashId; // 0 for AEAD suites
    int32_t prfHashId; // 2 means SHA-384; anything else SHA-256
    int32_t macLen;
    int32_t keyLen;
    int32_t fixedIvLen;  // implicit IV or nonce part, from the key block
    int32_t recordIvLen; // explicit per-record part; the block size for CBC rows
    int32_t tagLen;
    int32_t verifyDataLen;

    bool isDhe() const { return kxKind == kKxDheRsa || kxKind == kKxDhe; }
    bool isEcdhe() const { return kxKind == kKxEcdheRsa || kxKind == kKxEcdheEcdsa; }
    bool isAead() const { return cipherMode == 6 || cipherMode == 7; }
    // The hash id of the PRF, the Finished hash and the TLS 1.3 key schedule.
    int prfHash() const;
};

const int kTlsCipherSuiteRows = 39;
// The table in the client's order of preference, then a terminator row (id 0).
extern const TlsCipherSuite kTlsCipherSuites[kTlsCipherSuiteRows + 1];
// The suite of a new engine and of unprotected records: no cipher (5), name "NULL".
extern const TlsCipherSuite kTlsNullSuite;

// The first row with the id, or null.
const TlsCipherSuite *findCipherSuite(uint8_t high, uint8_t low);
const TlsCipherSuite *findCipherSuiteById(uint16_t id);

// The MAC length of a MAC hash id: SHA-1 20, SHA-256 32, SHA-384 48, any other (MD5) 16.
int tlsMacLength(int macHashId);

// The three suite-family switches. Once cleared, a switch stays cleared for the engine's life.
struct TlsSuiteSwitches {
    bool dheAllowed = true;
    bool ecdheAllowed = true;
    bool gcmAllowed = true;
    // "TLS_NO_GCM", "TLS_NO_DHE" and "TLS_NO_ECDHE" (case-sensitive) in the options clear theirs.
    void applyOptions(const LogBase &log);
    // Tests 2 to 4 of the default list: the row's family is switched on (GCM needs TLS 1.2 too).
    bool admitsFamily(const TlsCipherSuite &row, int helloMinor) const;
};

// Builds the cipher-suite list of one ClientHello: 2-byte ids in order, none twice.
class TlsSuiteListBuilder {
public:
    TlsSuiteListBuilder(int helloMinor, bool afterHelloRetry, const TlsSuiteSwitches &switches, DataBuffer &list,
                        ExtIntArray &added)
        : m_helloMinor(helloMinor), m_afterHelloRetry(afterHelloRetry), m_switches(switches), m_list(list),
          m_added(added) {}

    // The default list when the AllowedCiphers text is empty, "all" or "best-practices", else the
    // explicit list of its items. Items may change the minimum RSA key size of the settings.
    bool build(const char *allowedCiphers, _clsTls &settings, LogBase &log);

    // Every admitted row with the cipher and key length (and the name, when given).
    bool addSuitesByCipher(int bulkCipher, int keyLen, const char *name, LogBase &log);
    // Every admitted row of the mode.
    bool addSuitesByMode(int cipherMode, LogBase &log);

private:
    bool buildDefault(bool bestPractices, _clsTls &settings, LogBase &log);
    bool buildExplicit(const char *text, _clsTls &settings, LogBase &log);
    bool addItem(const char *item, _clsTls &settings, LogBase &log);
    bool admits(const TlsCipherSuite &row) const;
    bool isListed(uint16_t id) const;
    bool append(const TlsCipherSuite &row, LogBase &log);

    int m_helloMinor;
    bool m_afterHelloRetry;
    TlsSuiteSwitches m_switches;
    DataBuffer &m_list;
    ExtIntArray &m_added;
    bool m_gave512 = false;
    bool m_gave1024 = false;
    bool m_gave2048 = false;
};

} // namespace sarvik
