// One SSH key exchange on the client side (RFC 4253 section 8, RFC 4419, RFC 5656, RFC 8268,
// RFC 8731): Diffie-Hellman over the fixed MODP groups and over a group the server sends, ECDH over
// the NIST curves, and X25519. It builds the client's messages, reads the server's reply, computes
// the exchange hash H and derives the session keys. The shared secret is kept, mpint-encoded, in a
// wiped buffer; logs show only its length.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/pubkey/dh.h"
#include "sdk/pubkey/ecckey.h"

namespace sarvik {

class LogBase;

// The private-exponent size (numBits bytes: numBits * 8 bits) and the preferred group size of a
// group-exchange request: numBits is the smaller of the outgoing cipher's key bits and the hash's
// bits, pbits is 512 << ((numBits - 1) / 64).
struct SshGexSizes {
    uint32_t numBits = 0;
    uint32_t pbits = 0;
};
SshGexSizes sshComputeGexSizes(int outCipherId, int hashKind);

// The hash id (HashAlgId) of an exchange-hash kind.
int sshHashIdOfKind(int hashKind);

// What the exchange hash covers besides the method's own values.
struct SshHashInputs {
    const StringBuffer *clientIdent; // V_C
    const StringBuffer *serverIdent; // V_S
    const DataBuffer *clientKexInit; // I_C
    const DataBuffer *serverKexInit; // I_S
    const DataBuffer *hostKey;       // K_S
};

class SshKeyExchange {
public:
    SshKeyExchange();
    ~SshKeyExchange();
    SshKeyExchange(const SshKeyExchange &) = delete;
    SshKeyExchange &operator=(const SshKeyExchange &) = delete;

    // Starts a method (SshKexId) with its hash kind; fixed groups are loaded here.
    [[nodiscard]] bool begin(int kexId, int hashKind, LogBase &log);
    bool isGroupExchange() const;
    // Finite-field Diffie-Hellman: a fixed group or group exchange.
    bool isDiffieHellman() const;
    // The reply's message number: 33 for group exchange, else 31.
    uint8_t replyType() const { return isGroupExchange() ? 33 : 31; }

    // The group-exchange request: old form (30, pbits) or new (34, 1024, pbits, 8192).
    [[nodiscard]] bool buildGexRequest(bool oldForm, uint32_t pbits, DataBuffer &out, LogBase &log);
    // KEX_DH_GEX_GROUP: p must be odd with 1,024 to 8,192 bits, g in (1, p - 1).
    [[nodiscard]] bool takeGexGroup(const DataBuffer &payload, LogBase &log);
    // The client's message: 30 or 32 with e (numBits bytes of exponent), or 30 with Q_C.
    [[nodiscard]] bool buildInit(uint32_t numBits, DataBuffer &out, LogBase &log);
    // The reply: K_S and the signature blob out, the server's value checked and the secret computed.
    [[nodiscard]] bool takeReply(const DataBuffer &payload, DataBuffer &hostKey, DataBuffer &sigH, LogBase &log);
    // H over the inputs and the method's values; gexOld leaves the group-size range out.
    [[nodiscard]] bool exchangeHash(const SshHashInputs &in, bool gexOld, uint32_t pbits, DataBuffer &h,
                                    LogBase &log) const;
    // HASH(K || H || letter || session_id), extended by HASH(K || H || blocks so far), at most four
    // blocks, cut to the length needed.
    [[nodiscard]] bool calculateKey(uint32_t needed, char letter, const DataBuffer &h, const DataBuffer &sessionId,
                                    DataBuffer &out, LogBase &log) const;

    // For known-answer checks: the mpint-encoded shared secret to derive from.
    [[nodiscard]] bool setSharedSecretForTest(int hashKind, const DataBuffer &kMpint);

private:
    [[nodiscard]] bool ensurePrng(LogBase &log);
    [[nodiscard]] bool takeEcdhPoint(const uint8_t *q, uint32_t len, LogBase &log);
    [[nodiscard]] bool takeX25519Point(const uint8_t *q, uint32_t len, LogBase &log);
    [[nodiscard]] bool takeDhValue(const uint8_t *f, uint32_t len, LogBase &log);
    const char *curveName() const;

    int m_kex = 0;
    int m_hashKind = 1;
    SarvikDh m_dh;
    SarvikBignum m_f;
    _svEccKey m_ecdhKey;
    _svPrngFortuna m_prng;
    DataBuffer m_clientPoint; // Q_C
    DataBuffer m_serverPoint; // Q_S
    uint8_t m_x25519Private[32];
    DataBuffer m_sharedMpint; // K as an mpint
};

} // namespace sarvik
