// The client's key exchange: the ServerKeyExchange (RFC 5246 §7.4.3, RFC 8422 §5.4) with the
// refusals a client owes it (unoffered or MD5 signature pairs, DH groups below 2048 bits,
// degenerate public values), its signature, the ClientKeyExchange for RSA key transport, DHE,
// ECDHE and X25519 (RFC 7748), and TLS 1.3's key shares and shared secret (RFC 8446 §4.2.8).

#include "sdk/tls/tlsprotocol.h"

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/dh.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsapadding.h"
#include "sdk/pubkey/x25519.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// Agrees the secret that a client handshake's keys grow from, and leaves it in the premaster of
// the TlsHandshakeState that the steps share. Up to TLS 1.2 the server's message is parsed,
// checked for range and queued first. The client's half is then built for the suite's key
// exchange, after the signature check where the server sent values, and finally written to the
// transcript and sent. In TLS 1.3 the client makes its key pairs before it knows the server's
// choice, keeps the private halves in the state, and combines one with the server's share once the
// ServerHello names a group.
const uint32_t kMinDhBits = 2048;

// The index of a NIST curve's key share, or -1.
int eccShareIndex(int group) {
    // Relies on the three NIST group ids being consecutive, so the result indexes eccShares
    // directly: secp256r1 (23) gives 0, secp384r1 (24) gives 1, secp521r1 (25) gives 2.
    return group >= kGroupSecp256r1 && group <= kGroupSecp521r1 ? group - kGroupSecp256r1 : -1;
}

// An unsigned big-endian value without its leading zero bytes.
struct Magnitude {
    // Points into the caller's buffer and owns nothing, so the buffer must outlive this object and
    // stay unchanged. A zero value ends up with n == 0.
    const uint8_t *p;
    uint32_t n;
    Magnitude(const DataBuffer &b) : p(b.getData()), n(b.getSize()) {
        while (n > 0 && *p == 0) {
            ++p;
            --n;
        }
    }
    // Counts full bytes below the top one, then the significant bits of the top one. For 01 00
    // that is 1 * 8 + 1 = 9. A 256-byte prime starting with 0x80 gives 255 * 8 + 8 = 2048, one
    // starting with 0x7F gives 2047.
    uint32_t bits() const {
        if (n == 0) return 0;
        uint32_t top = 0;
        for (uint8_t v = p[0]; v; v >>= 1)
            ++top;
        return (n - 1) * 8 + top;
    }
};

int compareMagnitudes(const Magnitude &a, const Magnitude &b) {
    // Length alone decides only because leading zeros are already stripped: the longer value is
    // then the larger one.
    if (a.n != b.n) return a.n < b.n ? -1 : 1;
    // Equal lengths compare as big-endian bytes, which is numeric order. Two zero values skip
    // memcmp and count as equal.
    const int c = a.n ? std::memcmp(a.p, b.p, a.n) : 0;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// 2 <= Ys <= p - 2 (RFC 7919 §5.1): 0, 1 and p - 1 would make the secret one of a few values.
bool dhPublicValueInRange(const DataBuffer &ys, const DataBuffer &p) {
    const Magnitude y(ys);
    // Refuses 0 (no bytes left after stripping) and 1. The value is tested in its stripped form,
    // so a padded 00 00 01 is caught as well.
    if (y.n == 0 || (y.n == 1 && y.p[0] <= 1)) return false;
    DataBuffer pMinus1;
    if (!pMinus1.appendDb(p)) return false;
    uint8_t *b = pMinus1.getData();
    // Subtracts one in place, from the last byte up. A byte that was 0 wraps to FF and passes the
    // borrow on, any other byte ends the loop: 01 00 becomes 00 FF. A p of zero would wrap to all
    // FF, but checkServerKeyExchange has refused such a group by its size before calling this.
    for (uint32_t i = pMinus1.getSize(); i-- > 0;) {
        if (b[i]-- != 0) break;
    }
    // Strictly below p - 1 is the same as at most p - 2. The leading zero a borrow may leave is
    // stripped by Magnitude before the comparison.
    return compareMagnitudes(y, Magnitude(pMinus1)) < 0;
}

} // namespace

// Always returns false, so a check can log, send the fatal alert, set the connect-fail reason and
// leave in one return statement.
bool TlsProtocol::refuseKeyExchange(int alert, const char *text, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    log.logError(text);
    sendFatalAlert(sp, alert, ep, log);
    sp.m_connectFailReason = 109;
    return false;
}

bool TlsProtocol::checkServerKeyExchange(const TlsServerKeyExchange &ske, TlsEndpoint &ep, SocketParams &sp,
                                         LogBase &log) {
    // Only TLS 1.2 names a hash and signature pair in this message; earlier versions fix the
    // algorithms, so there is no pair to compare with the offer.
    if (m_negotiatedMinor == kTls12) {
        if (ske.hashByte == 0 || ske.hashByte == 1)
            return refuseKeyExchange(kAlertIllegalParameter,
                                     "ServerKeyExchange signed with MD5 or without a hash is refused.", ep, sp, log);
        if (!tlsSignatureSchemeOffered(static_cast<uint8_t>(ske.hashByte), static_cast<uint8_t>(ske.signatureByte)))
            return refuseKeyExchange(kAlertIllegalParameter, "ServerKeyExchange signature algorithm was not offered.",
                                     ep, sp, log);
    }
    if (!ske.isEcdhe) {
        // Measured on the value and not on the buffer's size, so a short prime padded with zero
        // bytes doesn't pass as a long one.
        const uint32_t bits = Magnitude(ske.dhP).bits();
        if (bits < kMinDhBits) {
            log.logDataUint("dhPrimeBits", bits);
            return refuseKeyExchange(kAlertInsufficientSecurity, "Diffie-Hellman group is smaller than 2048 bits.", ep,
                                     sp, log);
        }
        if (!dhPublicValueInRange(ske.dhYs, ske.dhP))
            return refuseKeyExchange(kAlertIllegalParameter, "Server's Diffie-Hellman public value is not valid.", ep,
                                     sp, log);
        return true;
    }
    // A point of the wrong length or off its curve (an invalid-curve attack) is refused.
    bool valid = ske.pointLen == tlsGroupKeyLength(ske.namedCurve);
    // X25519 takes any 32 bytes as a public value, so the length check is all that can be done
    // here; a bad shared secret shows up later, when x25519SharedSecret fails. For the NIST curves
    // the loaded key serves only as the check and is thrown away, and buildClientKeyExchangeECDHE
    // loads the point again.
    if (valid && ske.namedCurve != kGroupX25519) {
        _svEccKey peer;
        valid = tlsLoadEcPoint(ske.namedCurve, ske.point, ske.pointLen, peer, log);
    }
    if (!valid)
        return refuseKeyExchange(kAlertIllegalParameter, "Server's ECDH public value is not valid.", ep, sp, log);
    return true;
}

// Parses and range-checks the message, then queues it for a later state to take. The signature
// isn't checked here: verifyServerKeyExchange does that when the ClientKeyExchange is built, as it
// needs the server's public key.
bool TlsProtocol::processServerKeyExchange(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp,
                                           const uint8_t *body, uint32_t len, LogBase &log) {
    if (len < 3) {
        log.logError("Invalid ServerKeyExchange message");
        return false;
    }
    if (hs.serverHello == nullptr) {
        if (log.isVerbose()) log.logInfo("Need to get SERVER_HELLO from incoming queue..");
        // The ServerHello may still wait in the queue without having been handed to the handshake
        // state. The search stops at the first one found.
        for (int i = 0; i < m_queue.getSize() && hs.serverHello == nullptr; ++i) {
            TlsServerHello *hello =
                dynamic_cast<TlsServerHello *>(static_cast<TlsHandshakeMessage *>(m_queue.getRcAt(i)));
            if (hello) hs.setServerHello(hello);
        }
        if (hs.serverHello == nullptr) {
            log.logError("No server hello received yet.");
            return false;
        }
    }
    // Comes before the version and the suite are read below, as these two decide how the body is
    // parsed.
    if (!ensureSettingsCopy() || !setNegotiatedInfo(*m_settingsCopy)) return false;
    const bool tls12 = m_negotiatedMinor == kTls12;
    // The suite decides the key exchange: RSA key transport has no ServerKeyExchange.
    if (!m_suite.isDhe() && !m_suite.isEcdhe())
        return refuseKeyExchange(kAlertUnexpectedMessage, "Unexpected ServerKeyExchange message.", ep, sp, log);
    TlsServerKeyExchange *ske = TlsServerKeyExchange::createNewObject();
    if (ske == nullptr) return false;
    const bool parsed = m_suite.isDhe() ? readServerKeyExchangeDhe(body, len, tls12, *ske, log)
                                        : readServerKeyExchangeEcdhe(body, len, tls12, *ske, log);
    if (!parsed || !checkServerKeyExchange(*ske, ep, sp, log)) {
        // Gives up the reference from createNewObject, since a refused message never reaches the
        // queue. On the good path the object goes to queueMessage and isn't released here.
        ske->decRefCount();
        return false;
    }
    if (log.isVerbose()) log.logInfo("Queueing ServerKeyExchange message.");
    return queueMessage(ske);
}

// The signature covers both hello randoms as well as the server's parameters, which binds them to
// this handshake. That is why both hellos, the ServerKeyExchange and the certificate's key must
// all be present first.
bool TlsProtocol::verifyServerKeyExchange(const TlsHandshakeState &hs, LogBase &log) {
    if (hs.clientHello == nullptr) {
        log.logError("No client hello.");
        return false;
    }
    if (hs.serverHello == nullptr) {
        log.logError("No server hello.");
        return false;
    }
    if (hs.serverKeyExchange == nullptr) {
        log.logError("No server key exchange.");
        return false;
    }
    if (hs.serverPublicKey.type() == TlsPublicKey::kNone) {
        log.logError("No server certificate.");
        log.logError("Failed to get the server cert's public key.");
        return false;
    }
    const TlsSignatureCheck check =
        verifyServerKeyExchangeSignature(*hs.serverKeyExchange, hs.clientHello->random, hs.serverHello->random,
                                         m_negotiatedMinor == kTls12, hs.serverPublicKey, log);
    // A check that couldn't be carried out counts as a failure, just like a wrong signature.
    return check.ran && check.valid;
}

// ---------------------------------------------------------------------------------------------
// ClientKeyExchange

bool TlsProtocol::buildClientKeyExchange(TlsHandshakeState &hs, int &alert, LogBase &log) {
    // The default for failures on our own side. Paths that blame the server's values or key size
    // overwrite it before they return false, so the caller can send the alert that fits.
    alert = kAlertInternalError;
    // Drops the message of an earlier build. The pointer is cleared before the first early return,
    // so a failure can't leave it pointing at a released object.
    if (hs.clientKeyExchange) hs.clientKeyExchange->decRefCount();
    hs.clientKeyExchange = nullptr;
    if (hs.serverHello == nullptr || hs.clientHello == nullptr) {
        log.logError("Cannot build ClientKeyExchange, missing hello objects.");
        return false;
    }
    // A server key below the minimum size is refused, whichever key exchange it serves, with the
    // alert that names a security policy as the cause.
    if (!checkServerRsaKeySize(hs, log)) {
        alert = kAlertInsufficientSecurity;
        return false;
    }
    hs.clientKeyExchange = TlsClientKeyExchange::createNewObject();
    if (hs.clientKeyExchange == nullptr) return false;
    // The suite decides the key exchange (the driver made sure its ServerKeyExchange came or not).
    if (m_suite.isEcdhe()) {
        // Kept for sendClientKeyExchange, which needs the kind to write the exchange bytes in the
        // right format.
        hs.kxKindUsed = TlsClientKeyExchange::kEcdhe;
        return buildClientKeyExchangeECDHE(hs, alert, log);
    }
    if (m_suite.isDhe()) {
        hs.kxKindUsed = TlsClientKeyExchange::kDhe;
        return buildClientKeyExchangeDh(hs, alert, log);
    }
    hs.kxKindUsed = TlsClientKeyExchange::kRsa;
    return buildClientKeyExchangeRsa(hs, log);
}

bool TlsProtocol::buildClientKeyExchangeRsa(TlsHandshakeState &hs, LogBase &log) {
    // The pre-master secret carries the version of the ClientHello (RFC 5246 §7.4.7.1).
    DataBuffer &premaster = hs.premaster;
    premaster.secureClear();
    // Two version bytes and 46 random ones make the 48 bytes that RSA key transport requires.
    if (!premaster.appendTwoBytes(static_cast<uint8_t>(hs.clientHello->majorVersion),
                                  static_cast<uint8_t>(hs.clientHello->minorVersion)) ||
        !genRandomBytesDbLog(46, premaster, log))
        return false;
    hs.premasterIsRsa = true;
    const TlsPublicKey &key = hs.serverPublicKey;
    if (key.type() == TlsPublicKey::kNone) {
        log.logError("Invalid public key DER.");
        return false;
    }
    if (key.type() != TlsPublicKey::kRsa) {
        log.logError("Expected an RSA key here..");
        return false;
    }
    // The ciphertext goes into the message's exchange field while the plain pre-master secret
    // stays in the state for the key derivation.
    if (!Rsa2::padAndEncrypt(premaster.getData(), premaster.getSize(), nullptr, 0, 0, 0, kRsaPkcs1v15, key.rsa(), 0,
                             hs.clientKeyExchange->exchange, log)) {
        log.logError("Failed to encrypt with server certificate's public key.");
        return false;
    }
    if (log.isVerbose()) log.logInfo("Encrypted pre-master secret with server certificate RSA public key is OK.");
    return true;
}

bool TlsProtocol::buildClientKeyExchangeDh(TlsHandshakeState &hs, int &alert, LogBase &log) {
    if (hs.serverKeyExchange == nullptr) {
        log.logError("Cannot build ClientKeyExchange (DH), missing ServerKeyExchange");
        return false;
    }
    // Has to come before the group or Ys is used: only the signature ties these values to the key
    // in the server's certificate.
    if (!verifyServerKeyExchange(hs, log)) return false;
    const TlsServerKeyExchange &ske = *hs.serverKeyExchange;
    // The exponent's length follows the group, never the length of the server's Ys.
    SarvikDh dh;
    SarvikBignum ys;
    // The order matters: the group is set first, because our own key pair is created within it.
    if (!dh.setGroupBytes(ske.dhP.getData(), ske.dhP.getSize(), ske.dhG.getData(), ske.dhG.getSize(), log) ||
        !dh.create_E_forGroup(log) || !ys.loadBigEndian(ske.dhYs.getData(), ske.dhYs.getSize()))
        return false;
    // Our own side is ready by now, so a failure is put down to the server's Ys and changes the
    // alert to illegal parameter.
    if (!dh.computeSharedSecret(ys, log)) {
        alert = kAlertIllegalParameter;
        return false;
    }
    hs.premaster.secureClear();
    hs.premasterIsRsa = false;
    return dh.get_K().appendBigEndian(hs.premaster) && dh.get_e().appendBigEndian(hs.clientKeyExchange->exchange);
}

bool TlsProtocol::buildClientKeyExchangeECDHE(TlsHandshakeState &hs, int &alert, LogBase &log) {
    // Runs ahead of both branches, so neither the curve nor the point is used before its signature
    // has been checked. It also makes sure serverKeyExchange isn't null before it is dereferenced
    // below.
    if (!verifyServerKeyExchange(hs, log)) return false;
    if (log.isVerbose()) log.logInfo("Verified server key exchange.");
    const TlsServerKeyExchange &ske = *hs.serverKeyExchange;
    hs.premasterIsRsa = false;
    if (ske.namedCurve != kGroupX25519) {
        StringBuffer name;
        if (!curveNameFromId(ske.namedCurve, name)) {
            log.logError("Unsupported ECDHE curve.");
            log.logDataLong("namedCurveId", ske.namedCurve);
            return false;
        }
        if (log.isVerbose()) log.logDataSb("namedCurve", name);
        _svEccKey own, peer;
        _svPrngR250 prng;
        if (!own.generateNewKey_ecc(name.getString(), prng, log)) {
            log.logError("Failed to generate new ECC key.");
            return false;
        }
        // Only the public point goes into the message. The private half lives in a local key
        // object, so the shared secret has to be computed before this function returns.
        if (!own.exportPublicPoint(hs.clientKeyExchange->exchange, log)) return false;
        if (!tlsLoadEcPoint(ske.namedCurve, ske.point, ske.pointLen, peer, log)) {
            log.logError("Failed to load server's ECDH public key.");
            alert = kAlertIllegalParameter;
            return false;
        }
        if (!own.sharedSecret(peer, hs.premaster, log)) {
            log.logError("Invalid shared secret.");
            alert = kAlertIllegalParameter;
            return false;
        }
        return true;
    }
    uint8_t pub[32], priv[32], shared[32];
    if (!x25519GenerateKeyPair(pub, priv)) {
        log.logError("Failed to generate 32 random bytes.");
        return false;
    }
    // From here failures are carried in ok instead of returning at once, so both wipes below run
    // on each path. The length test also keeps x25519SharedSecret from reading a point that isn't
    // 32 bytes long.
    bool ok = ske.pointLen == 32;
    if (!ok) log.logError("Server's x25519 public key is missing or not valid.");
    if (ok && !x25519SharedSecret(priv, ske.point, shared)) {
        log.logError("Invalid shared secret.");
        alert = kAlertIllegalParameter;
        ok = false;
    }
    secureWipe(priv, sizeof(priv));
    if (ok) {
        hs.premaster.secureClear();
        ok = hs.premaster.append(shared, 32) && hs.clientKeyExchange->exchange.append(pub, 32);
    }
    secureWipe(shared, sizeof(shared));
    return ok;
}

bool TlsProtocol::sendClientKeyExchange(TlsHandshakeState &hs, TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp,
                                        LogBase &log) {
    if (hs.clientKeyExchange == nullptr) {
        log.logError("No ClientKeyExchange to send!");
        return false;
    }
    DataBuffer msg;
    if (!writeClientKeyExchange(m_negotiatedMinor, hs.kxKindUsed, hs.clientKeyExchange->exchange, msg)) {
        log.logError("Unable to build client key exchange message.");
        return false;
    }
    // CertificateVerify and Finished depend on the handshake messages so far, so the transcript
    // must get exactly the bytes that are sent, in sending order.
    if (!hs.transcript.appendDb(msg)) return false;
    return sendHandshakeMessages(msg.getData(), msg.getSize(), m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs, sp,
                                 log);
}

// ---------------------------------------------------------------------------------------------
// TLS 1.3 key shares

bool TlsProtocol::useX25519Secret(TlsHandshakeState &hs, const uint8_t secret[32]) {
    uint8_t pub[32], priv[32];
    if (!x25519KeyPair(secret, pub, priv)) return false;
    hs.x25519Public.secureClear();
    hs.x25519Private.secureClear();
    const bool ok = hs.x25519Public.append(pub, 32) && hs.x25519Private.append(priv, 32);
    secureWipe(priv, sizeof(priv));
    return ok;
}

bool TlsProtocol::useEccShareSecret(TlsHandshakeState &hs, int group, const uint8_t *scalar, uint32_t len,
                                    LogBase &log) {
    const int i = eccShareIndex(group);
    if (i < 0) return false;
    // The scalar at the curve's size (32, 48 or 66 bytes), which also names the curve.
    const uint32_t size = group == kGroupSecp521r1 ? 66 : (tlsGroupKeyLength(group) - 1) / 2;
    // Brings the scalar to the exact size from either side. For secp256r1, 33 bytes with a leading
    // zero are cut to 32, and 31 bytes get one zero in front further down. A scalar still too long
    // after this has significant bytes beyond the curve's size and is refused.
    while (len > size && *scalar == 0) {
        ++scalar;
        --len;
    }
    if (len > size) return false;
    DataBuffer padded;
    padded.setSecure(true);
    // A reference to the slot in the handshake state, so the delete and the new object below
    // change the stored share itself.
    _svEccKey *&share = hs.eccShares[i];
    delete share;
    share = _svEccKey::createNewObject();
    return share && padded.appendByteN(0, size - len) && padded.append(scalar, len) &&
           share->loadEccPrivateRaw(padded, false, log);
}

bool TlsProtocol::gen_key_shares(TlsHandshakeState &hs, bool x25519, bool secp256r1, bool secp384r1, bool secp521r1,
                                 DataBuffer &ext, LogBase &log) {
    // A retry's hello carries only the share asked for: the first hello's are gone (RFC 8446 §4.1.4).
    hs.dropKeyShares();
    if (x25519) {
        if (log.diag(LogDiag::TlsKeyExchange)) log.logInfo("Generating x25519 key share...");
        uint8_t secret[32];
        const bool drawn = genRandomBytes(32, secret);
        const bool ok = drawn && useX25519Secret(hs, secret);
        secureWipe(secret, sizeof(secret));
        if (!ok) {
            log.logError("Failed to generate 32 random bytes.");
            return false;
        }
    }
    // With no group wanted, ext stays untouched and the hello gets no key_share extension from
    // here.
    if (!x25519 && !secp256r1 && !secp384r1 && !secp521r1) return true;
    const bool wanted[3] = {secp256r1, secp384r1, secp521r1};
    _svEccKey **shares = hs.eccShares;
    // The index i stands for the same curve in wanted, in shares and, added to kGroupSecp256r1, in
    // the group id. Changing the order of one means changing all three.
    for (int i = 0; i < 3; ++i) {
        if (!wanted[i]) continue;
        StringBuffer name;
        curveNameFromId(kGroupSecp256r1 + i, name);
        if (log.diag(LogDiag::TlsKeyExchange)) {
            StringBuffer line;
            (void)line.append3("Generating ", name.getString(), " key share...");
            log.logInfo(line.getString());
        }
        _svPrngR250 prng;
        shares[i] = _svEccKey::createNewObject();
        if (shares[i] == nullptr || !shares[i]->generateNewKey_ecc(name.getString(), prng, log)) {
            log.logError("Failed to generate new ECC key.");
            return false;
        }
    }
    ByteWriter w(ext);
    // Extension type 51 is key_share. The first prefix is the extension's length, the second that
    // of the share list. With x25519 alone, one entry takes 2 + 2 + 32 = 36 bytes, so the list
    // length is 36 and the extension length 38. A secp256r1 share adds 2 + 2 + 65 = 69 to both.
    if (!w.addU16BE(51) || !w.openLengthPrefix(2) || !w.openLengthPrefix(2)) return false;
    if (x25519 && !(w.addU16BE(kGroupX25519) && w.openLengthPrefix(2) && w.addBytes(hs.x25519Public.getData(), 32) &&
                    w.closeLengthPrefix()))
        return false;
    // Goes by the slots that hold a key and not by wanted, which relies on dropKeyShares having
    // emptied the others.
    for (int i = 0; i < 3; ++i) {
        if (!shares[i]) continue;
        DataBuffer point;
        if (!shares[i]->exportPublicPoint(point, log)) {
            StringBuffer name;
            curveNameFromId(kGroupSecp256r1 + i, name);
            tlsLogError3("Failed to export ", name.getString(), " public key.", log);
            return false;
        }
        if (!w.addU16BE(static_cast<uint16_t>(kGroupSecp256r1 + i)) || !w.openLengthPrefix(2) ||
            !w.addBytes(point.getData(), point.getSize()) || !w.closeLengthPrefix())
            return false;
    }
    // Closes the list and then the extension, the reverse of the order they were opened in, as the
    // inner length is part of the outer one.
    return w.closeLengthPrefix() && w.closeLengthPrefix() && w.finish();
}

// The server's group selects which of our stored private keys is used, so this works only with the
// shares of the hello the server answered. The result lands in premaster, the same field the older
// versions use.
bool TlsProtocol::computeTls13SharedSecret(TlsHandshakeState &hs, const TlsServerHello &hello, LogBase &log) {
    const int group = hello.keyShareGroup;
    if (group == kGroupX25519) {
        // An empty private key means that no x25519 share was made, so the server picked a group
        // we sent no share for.
        if (hs.x25519Private.getSize() != 32) {
            log.logError("Missing our auto-generated x25519 private key");
            return false;
        }
        if (hello.keyShareKey.getSize() != 32) {
            log.logError("ServerHello x25519 public key is missing or not the correct size.");
            return false;
        }
        uint8_t shared[32];
        if (!x25519SharedSecret(hs.x25519Private.getData(), hello.keyShareKey.getData(), shared)) {
            log.logError("Invalid shared secret.");
            return false;
        }
        hs.premaster.secureClear();
        const bool ok = hs.premaster.append(shared, 32);
        secureWipe(shared, sizeof(shared));
        return ok;
    }
    StringBuffer name;
    if (group == kGroupX25519 || !curveNameFromId(group, name)) {
        log.logError("Invalid ServerHello key_share group");
        log.logDataLong("key_share_group", group);
        return false;
    }
    const char *curve = name.getString();
    if (hello.keyShareKey.getSize() != tlsGroupKeyLength(group)) {
        tlsLogError3("ServerHello ", curve, " public key is missing or not the correct size.", log);
        return false;
    }
    // Null when no share was made for this curve, that is when the server picked one we sent no
    // key for.
    const _svEccKey *own = hs.eccShares[eccShareIndex(group)];
    if (own == nullptr) {
        tlsLogError3("Missing our auto-generated ", curve, " private key", log);
        return false;
    }
    _svEccKey peer;
    // Loading comes after the length check and must succeed before our private key is combined
    // with the point.
    if (!tlsLoadEcPoint(group, hello.keyShareKey.getData(), hello.keyShareKey.getSize(), peer, log)) {
        tlsLogError3("Failed to load/parse ServerHello ", curve, " public key.", log);
        return false;
    }
    if (!own->sharedSecret(peer, hs.premaster, log)) {
        tlsLogError3("Failed to calculate ", curve, " shared secret.", log);
        return false;
    }
    return true;
}

} // namespace sarvik
