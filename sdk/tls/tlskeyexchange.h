// The key-exchange messages of TLS 1.0 to 1.2 (RFC 5246 §7.4.3, §7.4.7; RFC 4492 and RFC 8422 for
// ECDHE; RFC 6101 §5.6.7 for SSL 3.0) as the engine keeps them (their codecs are tlsmsg.h's):
// ServerKeyExchange with its signature check, and ClientKeyExchange. Also the signature schemes a
// ClientHello offers (RFC 5246 §7.4.1.4.1, RFC 8446 §4.2.3), the named groups (RFC 8422, RFC 7748)
// and the server's public key.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlsmsg.h"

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

class TlsServerKeyExchange : public TlsHandshakeMessage, public TlsServerKeyExchangeFields {
public:
    TlsServerKeyExchange();
    static TlsServerKeyExchange *createNewObject();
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
    enum Kind { kRsa = kCkeRsa, kDhe = kCkeDhe, kEcdhe = kCkeEcdhe };

    TlsClientKeyExchange() : TlsHandshakeMessage(kHsClientKeyExchange) {}
    static TlsClientKeyExchange *createNewObject();

    DataBuffer exchange;
};

} // namespace sarvik
