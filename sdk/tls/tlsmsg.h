// The handshake message codecs (RFC 5246 §7.4, RFC 8446 §4, RFC 6101 §5.6): for each message the
// reader and the writer of its wire form over ByteReader and ByteWriter, on plain structs, with no
// engine state, so that either side of a connection can use them. A reader that refuses a message
// reports why in a TlsMsgError: the line the caller logs and the alert the peer is owed (the
// caller sends it, as only it knows the connection). Readers log the data lines they find as they
// go, so a refusal comes after them in the log.
#pragma once

#include <cstdint>
#include <functional>

#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/tls/tlsrecord.h"

namespace sarvik {

class ByteReader;
class ByteWriter;
class LogBase;
class StringBuffer;

struct TlsMsgError {
    const char *text = nullptr; // null: nothing to add to what the reader logged
    int alert = 0;              // 0: no alert is owed
};

// The data lines of one hello extension: its name (or number) and length.
void logHelloExtension(int type, uint32_t length, LogBase &log);

// Records a refusal: its text and the alert it owes (0: none); false, for the reader to return.
inline bool tlsMsgRefuse(TlsMsgError &err, const char *text, int alert) {
    err.text = text;
    err.alert = alert;
    return false;
}

// The refusal texts of a hello's extension block, the name its length is logged under, and the text
// for bytes left after the last whole extension (null: they are ignored).
struct TlsHelloExtensionTexts {
    const char *lengthName;
    bool lengthAlwaysLogged;
    const char *tooLong, *tooShort, *oneTooLong, *trailing;
};
// Reads a hello's extension block (its 16-bit length, then type, length and data of each extension)
// and hands each extension to on(type, data), which returns false to stop. Refusals owe alert 47.
template <class On>
[[nodiscard]] bool readHelloExtensions(ByteReader &r, const TlsHelloExtensionTexts &texts, TlsMsgError &err,
                                       LogBase &log, const On &on) {
    uint16_t extLen = 0;
    ByteReader exts;
    if (!r.getU16BE(extLen)) return false;
    if (texts.lengthAlwaysLogged || log.isVerbose()) log.logDataUint(texts.lengthName, extLen);
    if (!r.getBytes(extLen, exts)) return tlsMsgRefuse(err, texts.tooLong, kAlertIllegalParameter);
    if (extLen < 4) return tlsMsgRefuse(err, texts.tooShort, kAlertIllegalParameter);
    while (exts.remaining() >= 4) {
        uint16_t type = 0, len = 0;
        ByteReader data;
        if (!exts.getU16BE(type) || !exts.getU16BE(len)) return false;
        if (log.isVerbose()) logHelloExtension(type, len, log);
        if (!exts.getBytes(len, data)) return tlsMsgRefuse(err, texts.oneTooLong, kAlertIllegalParameter);
        if (!on(type, data)) return false;
    }
    if (texts.trailing && !exts.empty()) return tlsMsgRefuse(err, texts.trailing, kAlertIllegalParameter);
    return true;
}

// renegotiation_info (RFC 5746 §3.2): its one-byte-length body into out; malformed (and the error
// logged) when the length byte disagrees, or when the extension is empty and that is not allowed.
[[nodiscard]] bool readRenegotiationInfo(ByteReader data, bool emptyAllowed, DataBuffer &out, bool &malformed,
                                         LogBase &log);

// ---- ClientHello (RFC 5246 §7.4.1.2, RFC 8446 §4.1.2) ----

struct TlsClientHelloFields {
    int majorVersion = 3;
    int minorVersion = 3;
    DataBuffer random;       // 32 bytes
    DataBuffer sessionId;    // empty, or the session to resume
    DataBuffer cipherSuites; // 2 bytes per suite, big-endian
    DataBuffer compressionMethods;

    // What a server reads from the extensions (and the suite list).
    bool renegotiationScsv = false;
    bool fallbackScsv = false; // TLS_FALLBACK_SCSV (RFC 7507)
    bool curveSecp256r1 = false;
    bool curveSecp384r1 = false;
    bool curveSecp521r1 = false;
    bool curveSecp256k1 = false;
    bool statusRequest = false;
    bool renegotiationInfo = false;
    bool renegotiationInfoMalformed = false; // its length byte disagrees with its data
    DataBuffer renegotiatedConnection;
    bool signatureAlgorithms = false;
};

// What a client's hello carries beyond its fields: the extensions, in their fixed order.
struct TlsClientHelloOffer {
    bool afterHelloRetry = false; // the second hello of RFC 8446 §4.1.2
    bool renegotiating = false;
    const DataBuffer *clientVerifyData = nullptr; // renegotiation_info of a renegotiation
    const StringBuffer *sniHost = nullptr;        // empty or null: no server_name
    const StringBuffer *alpn = nullptr;           // empty or null: no ALPN (at most 255 bytes)
    bool eccOffered = false;
    bool tls13Offered = false;
    const DataBuffer *keyShare = nullptr; // the whole key_share extension, when TLS 1.3 is offered
};

// The whole handshake message: the fields, then the extensions, padded to a 512-byte message
// when shorter (RFC 7685).
[[nodiscard]] bool writeClientHello(const TlsClientHelloFields &hello, const TlsClientHelloOffer &offer,
                                    DataBuffer &out, LogBase &log);
// A received body, as a server reads it; every refusal owes alert 47.
[[nodiscard]] bool readClientHello(const uint8_t *body, uint32_t len, TlsClientHelloFields &out, TlsMsgError &err,
                                   LogBase &log);

// ---- ServerHello and HelloRetryRequest (RFC 5246 §7.4.1.3, RFC 8446 §4.1.3, §4.1.4) ----

struct TlsServerHelloFields {
    int majorVersion = 3;
    int minorVersion = 3; // replaced by supported_versions
    DataBuffer random;    // 32 bytes
    DataBuffer sessionId;
    int keyShareGroup = 0;
    DataBuffer keyShareKey; // the server's public key; empty in a HelloRetryRequest
    uint8_t cipherSuite[2] = {0, 0};
    uint8_t compressionMethod = 0;
    bool extendedMasterSecret = false;
    bool statusRequest = false;
    bool renegotiationInfo = false;
    bool renegotiationInfoMalformed = false;
    DataBuffer renegotiatedConnection;
    bool supportedVersions = false;
    bool signatureAlgorithms = false;
    bool isHelloRetryRequest = false;
    bool cookie = false; // a HelloRetryRequest's cookie extension (RFC 8446 §4.2.2)
};

// What a client's reader knows of its own hello.
struct TlsServerHelloRules {
    bool tls13Offered = false;    // a HelloRetryRequest is recognised only then
    bool afterHelloRetry = false; // a second HelloRetryRequest is refused
};

[[nodiscard]] bool readServerHello(const uint8_t *body, uint32_t len, const TlsServerHelloRules &rules,
                                   TlsServerHelloFields &out, TlsMsgError &err, LogBase &log);
// key_share: the group (one of the four a client offers), and the server's key unless this is a
// HelloRetryRequest.
[[nodiscard]] bool readServerKeyShare(const uint8_t *data, uint32_t len, TlsServerHelloFields &hello, LogBase &log);
// supported_versions: the version the server chose replaces the message's.
bool readServerSupportedVersions(const uint8_t *data, uint32_t len, TlsServerHelloFields &hello);
// The whole handshake message of a server up to TLS 1.2: the fields and, when
// renegotiatedConnection is given (the client signalled RFC 5746; empty on a first handshake), the
// extensions renegotiation_info with those bytes and, for an ECDHE suite, ec_point_formats
// (uncompressed only).
[[nodiscard]] bool writeServerHello(const TlsServerHelloFields &hello, const DataBuffer *renegotiatedConnection,
                                    bool ecPointFormats, DataBuffer &out);

// ---- Certificate (RFC 5246 §7.4.2, RFC 8446 §4.4.2) ----

// Reads the list and hands each certificate's DER to onCertificate (false stops the read and fails
// it); a TLS 1.3 message's request context goes to context. Refusals owe no alert.
[[nodiscard]] bool readCertificateMsg(const uint8_t *body, uint32_t len, bool tls13, DataBuffer &context,
                                      const std::function<bool(const uint8_t *der, uint32_t len)> &onCertificate,
                                      TlsMsgError &err, LogBase &log);
// The writer, in three steps: the header (and a TLS 1.3 context), each certificate, the close.
[[nodiscard]] bool openCertificateMsg(ByteWriter &w, const DataBuffer *tls13Context);
[[nodiscard]] bool addCertificateEntry(ByteWriter &w, const DataBuffer &der, bool tls13);
[[nodiscard]] bool closeCertificateMsg(ByteWriter &w);

// ---- CertificateStatus (RFC 6066 §8) ----

// Only OCSP (status type 1) is read; the response itself is not kept.
[[nodiscard]] bool readCertificateStatus(const uint8_t *body, uint32_t len, LogBase &log);

// ---- CertificateVerify (RFC 5246 §7.4.8, RFC 8446 §4.4.3) ----

struct TlsCertificateVerifyFields {
    int hashByte = 0; // TLS 1.2 and later: SignatureAndHashAlgorithm or SignatureScheme; else 0
    int signatureByte = 0;
    DataBuffer signature;
};

[[nodiscard]] bool readCertificateVerify(const uint8_t *body, uint32_t len, bool tls12, TlsCertificateVerifyFields &out,
                                         TlsMsgError &err, LogBase &log);
// The whole handshake message; the algorithm bytes only in TLS 1.2.
[[nodiscard]] bool writeCertificateVerify(bool tls12, int hashByte, int signatureByte, const DataBuffer &signature,
                                          DataBuffer &out);

// ---- CertificateRequest (RFC 5246 §7.4.4, RFC 8446 §4.3.2) ----

struct TlsCertificateRequestFields {
    static constexpr int kMaxCertTypes = 4;
    static constexpr int kMaxSigPairs = 32;

    TlsCertificateRequestFields();
    ~TlsCertificateRequestFields();
    TlsCertificateRequestFields(const TlsCertificateRequestFields &) = delete;
    TlsCertificateRequestFields &operator=(const TlsCertificateRequestFields &) = delete;

    // The DN text of an acceptable CA's Name (DER); false for a Name that does not parse.
    [[nodiscard]] bool appendCaName(const uint8_t *der, uint32_t len, LogBase &log);
    int numCaNames() const;
    const char *getCaName(int index) const;

    DataBuffer context; // TLS 1.3 certificate_request_context
    DataBuffer extensions;
    int numCertTypes = 0;
    int certTypes[kMaxCertTypes] = {};
    int numSigPairs = 0; // a longer list keeps its first 32 pairs
    int sigBytes[kMaxSigPairs] = {};
    int hashBytes[kMaxSigPairs] = {};

private:
    ExtPtrArray m_caNames; // StringBuffer objects
};

// Reads the form of TLS 1.0 to 1.2 (the signature pairs only in TLS 1.2) or of TLS 1.3. What it
// finds is also reported as the log's JSON results under the prefix. Refusals owe no alert.
[[nodiscard]] bool readCertificateRequest(const uint8_t *body, uint32_t len, bool tls13, bool tls12,
                                          TlsCertificateRequestFields &out, StringBuffer &prefix, LogBase &log);
// The writer of TLS 1.0 to 1.2, in three steps: the certificate types RSA sign and DSS sign and,
// in TLS 1.2, the pairs SHA-256 and SHA-1 with RSA; each acceptable CA's DER Name; the close.
[[nodiscard]] bool openCertificateRequest(ByteWriter &w, bool tls12);
[[nodiscard]] bool addCaName(ByteWriter &w, const DataBuffer &der);
[[nodiscard]] bool closeCertificateRequest(ByteWriter &w);
// The acceptable CA names: a 2-byte total length, then each DER Name with a 2-byte length.
[[nodiscard]] bool readCaNames(const uint8_t *bytes, uint32_t len, TlsCertificateRequestFields &out,
                               StringBuffer &prefix, LogBase &log);

// ---- ServerKeyExchange (RFC 5246 §7.4.3, RFC 8422 §5.4) ----

struct TlsServerKeyExchangeFields {
    TlsServerKeyExchangeFields() = default;
    ~TlsServerKeyExchangeFields();
    TlsServerKeyExchangeFields(const TlsServerKeyExchangeFields &) = delete;
    TlsServerKeyExchangeFields &operator=(const TlsServerKeyExchangeFields &) = delete;

    int hashByte = 0;      // TLS 1.2 HashAlgorithm, else 0
    int signatureByte = 0; // TLS 1.2 SignatureAlgorithm, else 0
    DataBuffer signedParams;
    DataBuffer dhP;
    DataBuffer dhG;
    DataBuffer dhYs;
    DataBuffer signature;
    bool isEcdhe = false;
    uint32_t pointLen = 0;
    uint8_t point[256] = {};
    int namedCurve = 0;
};

// Read a body: ephemeral DH parameters or ECDHE parameters, then (TLS 1.2) the hash and signature
// bytes, then the signature. False, with a line, for a body that does not parse.
[[nodiscard]] bool readServerKeyExchangeDhe(const uint8_t *body, uint32_t len, bool tls12,
                                            TlsServerKeyExchangeFields &out, LogBase &log);
[[nodiscard]] bool readServerKeyExchangeEcdhe(const uint8_t *body, uint32_t len, bool tls12,
                                              TlsServerKeyExchangeFields &out, LogBase &log);
// The parameters a server signs: p, g and Ys, or a named curve and its point.
[[nodiscard]] bool writeDheParams(const DataBuffer &p, const DataBuffer &g, const DataBuffer &ys, DataBuffer &out);
[[nodiscard]] bool writeEcdheParams(int namedCurve, const uint8_t *point, uint32_t pointLen, DataBuffer &out);
// What follows them: hashByte and signatureByte only in TLS 1.2, then the signature.
[[nodiscard]] bool writeServerKeyExchangeSignature(bool tls12, uint8_t hashByte, uint8_t signatureByte,
                                                   const DataBuffer &signature, DataBuffer &out);
// The whole handshake message around the signed parameters.
[[nodiscard]] bool writeServerKeyExchange(const DataBuffer &signedParams, bool tls12, uint8_t hashByte,
                                          uint8_t signatureByte, const DataBuffer &signature, DataBuffer &out);

// ---- ClientKeyExchange (RFC 5246 §7.4.7, RFC 6101 §5.6.7, RFC 8422 §5.7) ----

enum TlsClientKeyExchangeKind { kCkeRsa = 1, kCkeDhe = 2, kCkeEcdhe = 3 };

// The whole message for the version and kind: SSL 3.0 RSA writes the encrypted secret bare,
// ECDHE a 1-byte length, the others a 2-byte length.
[[nodiscard]] bool writeClientKeyExchange(int minor, int kind, const DataBuffer &exchange, DataBuffer &out);
// A received body of that version and kind into the exchange bytes.
[[nodiscard]] bool readClientKeyExchange(const uint8_t *body, uint32_t len, int minor, int kind, DataBuffer &exchange,
                                         LogBase &log);

// ---- Finished (RFC 5246 §7.4.9, RFC 8446 §4.4.4) and ServerHelloDone (RFC 5246 §7.4.5) ----

constexpr uint32_t kTlsMaxVerifyData = 64;

[[nodiscard]] bool readFinished(const uint8_t *body, uint32_t len, uint8_t verifyData[kTlsMaxVerifyData],
                                uint32_t &verifyLen, LogBase &log);
[[nodiscard]] bool writeFinished(const uint8_t *verifyData, uint32_t verifyLen, DataBuffer &out);
[[nodiscard]] bool writeServerHelloDone(DataBuffer &out);

// ---- TLS 1.3 messages a client only checks (RFC 8446 §4.3.1, §4.6.1) ----

[[nodiscard]] bool checkEncryptedExtensions(const uint8_t *body, uint32_t len, LogBase &log);
[[nodiscard]] bool checkNewSessionTicket(const uint8_t *body, uint32_t len, LogBase &log);

} // namespace sarvik
