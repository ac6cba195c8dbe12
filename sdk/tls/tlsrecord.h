// The TLS record layer's protection of one direction (RFC 6101 §5.2, RFC 2246 §6.2, RFC 4346 §6.2,
// RFC 5246 §6.2, RFC 5288, RFC 7905, RFC 8446 §5): no protection, MAC only, stream cipher with a
// MAC, CBC with a MAC (chained IV up to TLS 1.0, explicit IV from TLS 1.1), AES-GCM and
// ChaCha20-Poly1305, and TLS 1.3's AEAD records with the inner content type. CBC padding and MAC
// are checked in constant time (the Lucky 13 attack): both failures look the same.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hmac.h"
#include "sdk/tls/tlssuites.h"

namespace sarvik {

class LogBase;

// Record size limits (RFC 5246 §6.2, RFC 8446 §5.1).
const uint32_t kTlsMaxPlaintext = 16384;
const uint32_t kTlsMaxCiphertext12 = 16384 + 2048;
const uint32_t kTlsMaxCiphertext13 = 16384 + 256;

// Alert descriptions the record and handshake layers send.
enum TlsAlertCode {
    kAlertCloseNotify = 0,
    kAlertUnexpectedMessage = 10,
    kAlertBadRecordMac = 20,
    kAlertRecordOverflow = 22,
    kAlertHandshakeFailure = 40,
    kAlertBadCertificate = 42,
    kAlertUnsupportedCertificate = 43,
    kAlertCertificateExpired = 45,
    kAlertCertificateUnknown = 46,
    kAlertIllegalParameter = 47,
    kAlertUnknownCa = 48,
    kAlertDecodeError = 50,
    kAlertDecryptError = 51,
    kAlertInsufficientSecurity = 71,
    kAlertInappropriateFallback = 86,
    kAlertInternalError = 80,
    kAlertNoRenegotiation = 100,
};

// The incoming record being handled: one per engine.
class TlsRawRecord {
public:
    void reset();

    int contentType = 0;
    int major = 0;
    int minor = 0;
    bool decrypted = false; // protection was removed
    DataBuffer content;
};

// What the reader of incoming records saw; the caller inspects it afterwards.
class TlsIncomingSummary {
public:
    virtual ~TlsIncomingSummary() {}

    bool changeCipherSpec = false;
    bool fatalAlert = false;
    bool warningAlert = false;
    bool closeNotify = false;
};

// The outcome of removing a record's protection: 0 good, an alert to send, or kRecordFailQuiet
// for a failure that sends none.
const int kRecordFailQuiet = -1;

// The keyed cipher of one direction: the cipher object, its running state and its settings.
class TlsRecordCipher {
public:
    TlsRecordCipher() = default;
    ~TlsRecordCipher();
    TlsRecordCipher(const TlsRecordCipher &) = delete;
    TlsRecordCipher &operator=(const TlsRecordCipher &) = delete;

    _svCrypt *crypt = nullptr;
    _svCryptContext ctx;
    _svSymSettings settings;
};

// The record MAC's secret of one direction, and the secret prepared for TLS's HMAC.
class TlsRecordMac {
public:
    TlsRecordMac();
    ~TlsRecordMac();
    TlsRecordMac(const TlsRecordMac &) = delete;
    TlsRecordMac &operator=(const TlsRecordMac &) = delete;

    DataBuffer secret;
    _svHmacKey hmac;
};

// One direction's protection. A connection holds several (the current pair, and the pending pair
// of a TLS 1.2 key change), idle ones included: the keyed state, a few KB, is made when keys are
// installed and only what the suite uses (no MAC state for an AEAD suite).
class TlsSecurityParams : public SarvikObject {
public:
    static constexpr uint32_t kValidity = 0xab450092;

    TlsSecurityParams();
    ~TlsSecurityParams() override;
    TlsSecurityParams(const TlsSecurityParams &) = delete;
    TlsSecurityParams &operator=(const TlsSecurityParams &) = delete;

    static TlsSecurityParams *createNewObject();
    bool isValid() const { return m_validity == kValidity; }

    // Sets the suite, keys and IV of one direction and switches protection on. The MAC secret has
    // the suite's MAC length, the key its key length; ivLen is the suite's fixed IV length (12 for
    // TLS 1.3). False, with a line, when the cipher cannot be made (its id has no object here) or
    // set up.
    [[nodiscard]] bool installKeys(const TlsCipherSuite &suite, bool forWrite, const uint8_t *key,
                                   const uint8_t *macSecret, const uint8_t *iv, uint32_t ivLen, LogBase &log);

    // Lets go of the block records are sealed or opened through, wiped: a connection gone idle holds
    // none, and the next record makes it again.
    void releaseFragmentBlock() { m_fragment.secureClearAndFree(); }

    bool isEncrypting() const { return m_encrypting; }
    const TlsCipherSuite &suite() const { return m_suite; }
    uint64_t sequenceNumber() const { return m_seqNum; }
    void setSequenceNumber(uint64_t n) { m_seqNum = n; }
    void advanceSequenceNumber() { ++m_seqNum; }
    const DataBuffer &fixedIv() const { return m_fixedIv; }

    // Appends the protected fragment of the data to out; len becomes the bytes appended.
    [[nodiscard]] bool encryptFragment(int contentType, int major, int minor, const uint8_t *data, uint32_t &len,
                                       DataBuffer &out, LogBase &log);
    // The whole record (header and protected fragment) into out, which is emptied first: the
    // connection keeps one such buffer for all its records. Under TLS 1.3 with protection on, the
    // outer header says application data, version 3.3.
    [[nodiscard]] bool buildRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor,
                                   DataBuffer &out, LogBase &log);
    // The same record appended to what out holds (several records go out in one write); out is
    // left as it was on failure.
    [[nodiscard]] bool appendRecord(const uint8_t *data, uint32_t len, int contentType, int major, int minor,
                                    DataBuffer &out, LogBase &log);

    // Removes the protection of a received record in place: the content becomes the plaintext.
    // tls13 says the negotiated version is TLS 1.3 (the outer header then says 3.3). Returns 0, an
    // alert, or kRecordFailQuiet; failReason receives a connect-fail reason when one applies.
    int removeProtection(TlsRawRecord &rec, bool tls13, int &failReason, LogBase &log);

    // The record MAC of SSL 3.0 or TLS over the data (RFC 6101 §5.2.3.1, RFC 5246 §6.2.3.1), into out
    // (room for 48 bytes); the MAC length, or 0 when the MAC hash is not supported.
    uint32_t computeRecordMac(int contentType, int major, int minor, const uint8_t *data, uint32_t len, uint8_t *out,
                              LogBase &log);

    // The AEAD of the direction's suite (AES-GCM or ChaCha20-Poly1305, 16-byte tag) over one
    // message: ciphertext and tag appended to out, or the plaintext appended to plain when the
    // tag matches (nothing is appended otherwise). The record layer's protection runs on these.
    [[nodiscard]] bool aeadSealRaw(const uint8_t nonce[12], const uint8_t *aad, uint32_t aadLen, const uint8_t *plain,
                                   uint32_t len, DataBuffer &out, LogBase &log);
    [[nodiscard]] bool aeadOpenRaw(const uint8_t nonce[12], const uint8_t *aad, uint32_t aadLen, const uint8_t *cipher,
                                   uint32_t len, const uint8_t tag[16], DataBuffer &plain, LogBase &log);

    // The constant-time core of a CBC record's check, on a decrypted fragment of n bytes (a multiple
    // of the block size, long enough for the explicit IV, the MAC and one padding byte): the
    // padding and the MAC are both checked whatever either shows, in a time and with memory
    // accesses that depend only on n. contentLen receives the content length (meaningful when good).
    // Returns true for a good record.
    bool checkCbcPaddingAndMac(int contentType, int major, int minor, const uint8_t *plain, uint32_t n,
                               uint32_t &contentLen);

private:
    int removeAead(TlsRawRecord &rec, bool tls13, int &failReason, LogBase &log);
    int removeCbc(TlsRawRecord &rec, LogBase &log);
    int removeStream(TlsRawRecord &rec, LogBase &log);
    int checkPlainMac(TlsRawRecord &rec, LogBase &log);
    int takeInnerType(TlsRawRecord &rec, int &failReason, LogBase &log);
    bool aeadSeal(bool tls13, int contentType, int major, int minor, const uint8_t *data, uint32_t len, DataBuffer &out,
                  LogBase &log);
    bool cbcOrStreamSeal(int contentType, int major, int minor, const uint8_t *data, uint32_t len, DataBuffer &out,
                         LogBase &log);
    void buildNonce(bool xorSequence, const uint8_t *explicitPart, uint8_t nonce[12]) const;
    uint32_t buildAeadData(bool tls13, int contentType, int major, int minor, uint32_t length, uint8_t aad[13]) const;
    uint32_t cbcBlockSize() const { return static_cast<uint32_t>(m_suite.recordIvLen); }
    bool explicitIv(int minor) const { return minor >= 2 && m_suite.recordIvLen > 0; }
    // Frees the keyed state, whose owners wipe it.
    void dropKeys();

    DataBuffer m_fragment;
    uint32_t m_validity;
    bool m_encrypting;
    TlsCipherSuite m_suite;
    DataBuffer m_fixedIv;
    uint64_t m_seqNum;
    TlsRecordCipher *m_cipher; // null until keys are installed
    TlsRecordMac *m_mac;       // null until keys of a suite with a record MAC are installed
};

// A constant-time helper kept beside its one caller's check: true when a and b are equal.
bool tlsConstantTimeEqual(const uint8_t *a, const uint8_t *b, uint32_t n);

} // namespace sarvik
