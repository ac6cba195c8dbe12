// The server's key exchange (RFC 5246 §7.4.3, §7.4.7; RFC 8422 §5.4, §5.7; RFC 6101 §5.6.7): the
// ServerKeyExchange of ECDHE (the first of P-256, P-384, P-521 and secp256k1 the client names) and
// of DHE (RFC 3526 group 14), signed with the RSA key of the server's certificate (SHA-256 with 04 01
// in TLS 1.2, the MD5 ‖ SHA-1 pair before it); the ClientKeyExchange parser; and the pre-master
// secret of RSA key transport, DHE and ECDHE. RSA key transport follows RFC 5246 §7.4.7.1 with no
// oracle: the 46 fallback bytes are drawn before the blinded decryption, the block is judged and the
// bytes chosen in constant time (tlspremaster.h), and the pre-master always starts with the
// ClientHello's version, so a bad ClientKeyExchange fails only at the client's Finished.

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/dh.h"
#include "sdk/pubkey/privatekeyops.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlspremaster.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsserveridentity.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// The curves a server offers, in its order of preference, whatever the client's order.
struct ServerCurve {
    int id;
    const char *name;
    uint32_t pointLen; // uncompressed
    bool TlsClientHelloFields::*named;
};
const ServerCurve kServerCurves[] = {
    {kGroupSecp256r1, "secp256r1", 65, &TlsClientHelloFields::curveSecp256r1},
    {kGroupSecp384r1, "secp384r1", 97, &TlsClientHelloFields::curveSecp384r1},
    {kGroupSecp521r1, "secp521r1", 133, &TlsClientHelloFields::curveSecp521r1},
    {22, "secp256k1", 65, &TlsClientHelloFields::curveSecp256k1},
};

const ServerCurve *serverCurve(int id) {
    for (const ServerCurve &c : kServerCurves)
        if (c.id == id) return &c;
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ServerKeyExchange

bool TlsProtocol::signServerParams(const TlsHandshakeState &hs, TlsServerKeyExchange &ske, DataBuffer &flight,
                                   LogBase &log) {
    if (m_serverIdentity == nullptr) {
        log.logError("No server cert chain.");
        return false;
    }
    const TlsServerIdentity::KeyState state = m_serverIdentity->loadPrivateKey(log);
    if (state == TlsServerIdentity::kNoPrivateKey) {
        log.logError("Failed to get the server certificate private key.");
        return false;
    }
    if (state != TlsServerIdentity::kKeyReady) {
        log.logError("Invalid private key DER.");
        return false;
    }
    PrivateKeyOps &key = m_serverIdentity->privateKey();
    if (key.keyType() != kKeyRsa) {
        log.logError("Non-RSA keys not supported.");
        return false;
    }
    if (!ensureSettingsCopy() || !m_settingsCopy->checkRsaKeySize(key.keyBits(), log)) return false;
    const bool tls12 = m_negotiatedMinor == kTls12;
    DataBuffer digest;
    if (!composeVerifyData(ske, hs.clientHello->random, hs.serverHello->random, tls12, TlsPublicKey::kRsa, kHashSha256,
                           digest, log))
        return false;
    // PKCS#1 v1.5 over SHA-256 in TLS 1.2; over the MD5 and SHA-1 pair as it is before.
    KeySignRequest req;
    req.hashId = tls12 ? kHashSha256 : kHashSslShaMd5;
    DataBuffer signature;
    if (!key.signDigest(req, digest.getData(), digest.getSize(), signature, log)) return false;
    // sha256 and rsa (RFC 5246 §7.4.1.4.1).
    ske.hashByte = tls12 ? 4 : 0;
    ske.signatureByte = tls12 ? 1 : 0;
    ske.signature.clear();
    if (!ske.signature.appendDb(signature)) return false;
    const uint32_t before = flight.getSize();
    if (!writeServerKeyExchange(ske.signedParams, tls12, static_cast<uint8_t>(ske.hashByte),
                                static_cast<uint8_t>(ske.signatureByte), signature, flight))
        return false;
    log.logDataUint("ServerKeyExchangeSize", flight.getSize() - before - 4);
    return true;
}

bool TlsProtocol::addServerEcDheEx(TlsHandshakeState &hs, DataBuffer &flight, LogBase &log) {
    if (hs.clientHello == nullptr || hs.serverHello == nullptr) return false;
    delete hs.serverEcc;
    hs.serverEcc = nullptr;
    const ServerCurve *curve = nullptr;
    for (const ServerCurve &c : kServerCurves)
        if (curve == nullptr && hs.clientHello->*c.named) curve = &c;
    if (curve == nullptr) {
        log.logError("Client does not support any ECC curves supported by this server.");
        return false;
    }
    if (log.isVerbose()) log.logData("namedCurve", curve->name);
    _svEccKey *&key = hs.serverEcc;
    key = _svEccKey::createNewObject();
    _svPrngR250 prng; // a handle on the process-wide generator
    DataBuffer point;
    if (key == nullptr || !key->generateNewKey_ecc(curve->name, prng, log) || !key->exportPublicPoint(point, log))
        return false;
    TlsServerKeyExchange *ske = TlsServerKeyExchange::createNewObject();
    if (ske == nullptr) return false;
    TlsHandshakeState::takeInto(hs.serverKeyExchange, ske);
    ske->isEcdhe = true;
    ske->namedCurve = curve->id;
    return writeEcdheParams(curve->id, point.getData(), point.getSize(), ske->signedParams) &&
           signServerParams(hs, *ske, flight, log);
}

bool TlsProtocol::addServerDheEx(TlsHandshakeState &hs, DataBuffer &flight, LogBase &log) {
    if (hs.clientHello == nullptr || hs.serverHello == nullptr) return false;
    SarvikDh *&dh = hs.serverDh;
    delete dh;
    dh = new (std::nothrow) SarvikDh();
    if (dh == nullptr || !dh->useGroup(14, log) || !dh->create_E_forGroup(log)) return false;
    TlsServerKeyExchange *ske = TlsServerKeyExchange::createNewObject();
    if (ske == nullptr) return false;
    TlsHandshakeState::takeInto(hs.serverKeyExchange, ske);
    if (!dh->exportParams(ske->dhP, ske->dhG, ske->dhYs)) return false;
    if (log.isVerbose()) log.logDataUint("e_numBytes", ske->dhYs.getSize());
    return writeDheParams(ske->dhP, ske->dhG, ske->dhYs, ske->signedParams) && signServerParams(hs, *ske, flight, log);
}

// ---------------------------------------------------------------------------------------------
// ClientKeyExchange

bool TlsProtocol::processClientKeyExchange(const uint8_t *body, uint32_t len, TlsEndpoint &ep, SocketParams &sp,
                                           LogBase &log) {
    const bool verbose = log.isVerbose();
    if (body == nullptr || len < 2)
        return failWithAlert(sp, kAlertDecodeError, 123, "Zero-length ClientKeyExchange message", ep, log);
    if (verbose) log.logDataUint("ClientKeyExchangeMsgLen", len);
    const int kind = m_suite.isEcdhe() ? kCkeEcdhe : (m_suite.isDhe() ? kCkeDhe : kCkeRsa);
    TlsClientKeyExchange *cke = TlsClientKeyExchange::createNewObject();
    if (cke == nullptr) return false;
    // SSL 3.0 sends the encrypted secret bare; a length prefix that disagrees with the body is a
    // framing fault, refused at once.
    if (!readClientKeyExchange(body, len, m_negotiatedMinor, kind, cke->exchange, log)) {
        cke->decRefCount();
        sendFatalAlert(sp, kAlertDecodeError, ep, log);
        sp.m_connectFailReason = 123;
        return false;
    }
    if (verbose) {
        log.logDataUint("exchangeKeysLen", cke->exchange.getSize());
        log.logInfo(kind == kCkeEcdhe ? "Queueing ClientKeyExchange ECDHE message."
                                      : "Queueing ClientKeyExchange message.");
    }
    return queueMessage(cke);
}

bool TlsProtocol::svrProcessClientKeyExchange(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (hs.clientHello == nullptr)
        return failWithAlert(sp, kAlertUnexpectedMessage, 123,
                             "Cannot process the ClientKeyExchange without a previous ClientHello.", ep, log);
    TlsClientKeyExchange *cke = dequeueClientKeyExchange(log);
    if (cke == nullptr)
        return failWithAlert(sp, kAlertUnexpectedMessage, 123, "Expected ClientKeyExchange, but did not receive it..",
                             ep, log);
    TlsHandshakeState::takeInto(hs.clientKeyExchange, cke);
    if (log.isVerbose()) {
        log.logInfo("Decrypting encrypted pre-master secret...");
        log.logDataUint("EncryptedPreMasterSecretLen", cke->exchange.getSize());
    }
    hs.premaster.secureClear();
    const bool ok = m_suite.isDhe()     ? svrDhePremaster(hs, ep, sp, log)
                    : m_suite.isEcdhe() ? svrEcdhePremaster(hs, ep, sp, log)
                                        : svrRsaPremaster(hs, ep, sp, log);
    if (!ok) return false;
    // The length only: the secret itself is never logged.
    if (log.isVerbose()) log.logDataUint("premasterSecret_a", hs.premaster.getSize());
    // The RSA secret already carries the ClientHello's version; no step may look at it again.
    hs.premasterIsRsa = false;
    if (computeMasterSecret(hs, log)) return true;
    return failWithAlert(sp, kAlertInternalError, 123, "Failed to compute the master secret.", ep, log);
}

bool TlsProtocol::svrRsaPremaster(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (m_serverIdentity == nullptr)
        return failWithAlert(sp, kAlertInternalError, 123, "No server cert chain.", ep, log);
    const TlsServerIdentity::KeyState state = m_serverIdentity->loadPrivateKey(log);
    if (state == TlsServerIdentity::kNoPrivateKey)
        return failWithAlert(sp, kAlertInternalError, 123, "Server certificate does not have a private key.", ep, log);
    PrivateKeyOps *key = state == TlsServerIdentity::kKeyReady ? &m_serverIdentity->privateKey() : nullptr;
    if (key == nullptr || key->keyType() != kKeyRsa)
        return failWithAlert(sp, kAlertInternalError, 123, "Failed to parse RSA DER key.", ep, log);
    if (!ensureSettingsCopy()) return failWithAlert(sp, kAlertInternalError, 123, "TLS options failure.", ep, log);
    if (!m_settingsCopy->checkRsaKeySize(key->keyBits(), log))
        return failWithAlert(sp, kAlertInsufficientSecurity, 123, "RSA key size verification failure.", ep, log);
    // The fallback is drawn first, so that neither a failed draw nor its time follows the block.
    uint8_t fallback[46];
    if (!genRandomBytes(sizeof fallback, fallback))
        return failWithAlert(sp, kAlertInternalError, 123, "Failed to generate random bytes.", ep, log);
    // The block comes k bytes wide from the private operation, wherever the key is held, so its
    // leading zeros take no other path. A ciphertext that is not below n (public) leaves it zero,
    // and its fallback is taken like any other; a home with no such operation leaves it empty. The
    // decryption logs nothing, so no line depends on the block either.
    DataBuffer block;
    block.setSecure(true);
    LogNull quiet;
    const DataBuffer &c = hs.clientKeyExchange->exchange;
    (void)key->rsaPrivateBlock(c.getData(), c.getSize(), block, quiet);
    const uint32_t k = block.getSize();
    uint8_t premaster[kTlsPremasterLen];
    bool ok = k >= kTlsPremasterLen + 11;
    if (ok)
        tlsSelectRsaPremaster(block.getData(), k, static_cast<uint8_t>(hs.clientHello->majorVersion),
                              static_cast<uint8_t>(hs.clientHello->minorVersion), fallback, premaster);
    ok = ok && hs.premaster.append(premaster, kTlsPremasterLen);
    secureWipe(premaster, sizeof premaster);
    secureWipe(fallback, sizeof fallback);
    if (!ok) return failWithAlert(sp, kAlertInternalError, 123, "Failed to make the pre-master secret.", ep, log);
    return true;
}

bool TlsProtocol::svrDhePremaster(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (hs.serverKeyExchange == nullptr || hs.serverDh == nullptr)
        return failWithAlert(sp, kAlertInternalError, 123, "Missing server key exchange info.", ep, log);
    const DataBuffer &yc = hs.clientKeyExchange->exchange;
    SarvikBignum value;
    // 2 <= Yc <= p - 2 (RFC 7919 §5.1), else the secret would be one of a few values.
    if (yc.getSize() > hs.serverKeyExchange->dhP.getSize() || !value.loadBigEndian(yc.getData(), yc.getSize()) ||
        !hs.serverDh->computeSharedSecret(value, log))
        return failWithAlert(sp, kAlertIllegalParameter, 123, "Client's Diffie-Hellman public value is not valid.", ep,
                             log);
    if (hs.serverDh->get_K().appendBigEndian(hs.premaster)) return true;
    return failWithAlert(sp, kAlertInternalError, 123, "Failed to compute the shared secret.", ep, log);
}

bool TlsProtocol::svrEcdhePremaster(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (hs.serverKeyExchange == nullptr || hs.serverEcc == nullptr)
        return failWithAlert(sp, kAlertInternalError, 123, "Missing server ECC key exchange info.", ep, log);
    const ServerCurve *curve = serverCurve(hs.serverKeyExchange->namedCurve);
    const DataBuffer &point = hs.clientKeyExchange->exchange;
    // A point of the wrong length or off the curve (an invalid-curve attack) is refused.
    _svEccKey peer;
    if (curve == nullptr || point.getSize() != curve->pointLen || !peer.loadSshPubKey(curve->name, point, log))
        return failWithAlert(sp, kAlertIllegalParameter, 123, "Failed to load clients's ECDH public key.", ep, log);
    if (hs.serverEcc->sharedSecret(peer, hs.premaster, log)) return true;
    return failWithAlert(sp, kAlertIllegalParameter, 123, "Invalid shared secret.", ep, log);
}

} // namespace sarvik
