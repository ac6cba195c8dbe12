// The key-exchange messages of TLS 1.0 to 1.2 (RFC 5246 §7.4.3, §7.4.7; RFC 4492 and RFC 8422 for
// ECDHE; RFC 6101 §5.6.7 for SSL 3.0), read and written here side by side: ServerKeyExchange
// (ephemeral Diffie-Hellman and ECDHE on named curves) with its signature check, and
// ClientKeyExchange. Also the signature schemes a ClientHello offers (RFC 5246 §7.4.1.4.1, RFC
// 8446 §4.2.3), the named groups (RFC 8422, RFC 7748) and the server's public key.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/tls/tlshandshake.h"

namespace sarvik {

class LogBase;
class StringBuffer;

// Named groups.
enum TlsNamedGroup { kGroupSecp256r1 = 23, kGroupSecp384r1 = 24, kGroupSecp521r1 = 25, kGroupX25519 = 29 };

// "secp256r1", "secp384r1", "secp521r1", "x25519"; false (nothing appended) for another id.
bool curveNameFromId(int namedCurve, StringBuffer &out);
// The length of a public value on the group: 65, 97 or 133 (uncompressed points), 32; 0 otherwise.
uint32_t tlsGroupKeyLength(int namedCurve);

// One signature scheme of the signature_algorithms extension (hash byte, signature byte).
struct TlsSignatureScheme {
    uint16_t id;
    bool firstHelloOnly; // left out of the second ClientHello after a HelloRetryRequest
};
// The schemes a ClientHello offers, in order. No MD5 pair (0x0101) is offered or accepted.
extern const TlsSignatureScheme kTlsSignatureSchemes[];
extern const int kTlsSignatureSchemeCount;
// The pair was offered in a first ClientHello.
bool tlsSignatureSchemeOffered(uint8_t hashByte, uint8_t signatureByte);

// The server's public key: RSA, DSA or ECC from a SubjectPublicKeyInfo.
class TlsPublicKey {
public:
    enum Type { kNone = 0, kRsa = 1, kDsa = 2, kEcc = 3 };

    bool loadDer(const DataBuffer &der, LogBase &log);
    void clear();
    int type() const { return m_type; }
    const rsa_key &rsa() const { return m_rsa; }
    const dsa_key &dsa() const { return m_dsa; }
    const _svEccKey &ecc() const { return m_ecc; }

private:
    int m_type = kNone;
    rsa_key m_rsa;
    dsa_key m_dsa;
    _svEccKey m_ecc;
};

// A peer's uncompressed point on a named curve (23, 24, 25) as a public key: false, with a line,
// for another curve or a point that is not on the curve.
bool tlsLoadEcPoint(int namedCurve, const uint8_t *point, uint32_t len, _svEccKey &out, LogBase &log);

class TlsServerKeyExchange : public TlsHandshakeMessage {
public:
    TlsServerKeyExchange();
    ~TlsServerKeyExchange() override;
    static TlsServerKeyExchange *createNewObject();

    // Reads a body: ephemeral DH parameters (dhe) or ECDHE parameters, then (TLS 1.2) the hash and
    // signature bytes, then the signature. False, with a line, for a body that does not parse.
    [[nodiscard]] bool parseDhe(const uint8_t *body, uint32_t len, bool tls12, LogBase &log);
    [[nodiscard]] bool parseEcdhe(const uint8_t *body, uint32_t len, bool tls12, LogBase &log);

    // Writers of the same structures (a server's message, and crafted messages for tests).
    static bool writeDheParams(const DataBuffer &p, const DataBuffer &g, const DataBuffer &ys, DataBuffer &out);
    static bool writeEcdheParams(int namedCurve, const uint8_t *point, uint32_t pointLen, DataBuffer &out);
    // hashByte and signatureByte are written only for TLS 1.2.
    static bool writeSignature(bool tls12, uint8_t hashByte, uint8_t signatureByte, const DataBuffer &signature,
                               DataBuffer &out);

    int hashByte;      // TLS 1.2 HashAlgorithm, else 0
    int signatureByte; // TLS 1.2 SignatureAlgorithm, else 0
    DataBuffer signedParams;
    DataBuffer dhP;
    DataBuffer dhG;
    DataBuffer dhYs;
    DataBuffer signature;
    bool isEcdhe;
    uint32_t pointLen;
    uint8_t point[256];
    int namedCurve;
};

// The outcome of a ServerKeyExchange signature check that could run.
struct TlsSignatureCheck {
    bool ran = false;
    bool valid = false;
};

// The signed content (client random ‖ server random ‖ parameters) digested as the version asks:
// TLS 1.2 with the hash of the hash byte; before, MD5 ‖ SHA-1 for an RSA key and SHA-1 otherwise.
bool composeVerifyData(const TlsServerKeyExchange &ske, const DataBuffer &clientRandom, const DataBuffer &serverRandom,
                       bool tls12, int keyType, int hashId, DataBuffer &digest, LogBase &log);

// Checks the ServerKeyExchange's signature with the server's key (whose size the caller has
// checked against its minimum).
TlsSignatureCheck verifyServerKeyExchangeSignature(const TlsServerKeyExchange &ske, const DataBuffer &clientRandom,
                                                   const DataBuffer &serverRandom, bool tls12, const TlsPublicKey &key,
                                                   LogBase &log);

// ClientKeyExchange: the encrypted pre-master secret, the client's DH public value or its ECDH
// public value.
class TlsClientKeyExchange : public TlsHandshakeMessage {
public:
    enum Kind { kRsa = 1, kDhe = 2, kEcdhe = 3 };

    TlsClientKeyExchange() : TlsHandshakeMessage(kHsClientKeyExchange) {}
    static TlsClientKeyExchange *createNewObject();

    // The whole message (type 16, length, body) for the version and kind: SSL 3.0 RSA writes the
    // encrypted secret bare, ECDHE a 1-byte length, the others a 2-byte length.
    bool buildMessage(int minor, int kind, DataBuffer &out) const;
    // Reads a received body of that version and kind into the exchange bytes.
    [[nodiscard]] bool parseBody(const uint8_t *body, uint32_t len, int minor, int kind, LogBase &log);

    DataBuffer exchange;
};

} // namespace sarvik
