/*
 * Runs the client's half of an SSH key exchange and turns the shared secret into session keys.
 * begin picks the method; a group exchange then needs a request and the server's group before
 * buildInit can make the client's public value. takeReply combines the server's value with the
 * private one and stores the secret as an mpint, which exchangeHash and calculateKey both append
 * to their hash input. The object carries the state between these steps, so they must run in that
 * order for one method.
 */
#include "sdk/ssh/sshkex.h"

#include <cstring>

#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/pubkey/sshdata.h"
#include "sdk/pubkey/x25519.h"
#include "sdk/ssh/sshnegotiate.h"
#include "sdk/ssh/sshpacket.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

const uint32_t kGexMinBits = 1024;
const uint32_t kGexMaxBits = 8192;
const uint32_t kMaxKeyBlocks = 4;

uint32_t cipherKeyBits(int cipherId) {
    switch (cipherId) {
    case kSshChaChaPoly:
        return 512;
    case kSshAes256Ctr:
    case kSshAes256Cbc:
    case kSshTwofish256Cbc:
    case kSshArcfour256:
        return 256;
    case kSshTripleDesCbc:
    case kSshAes192Ctr:
    case kSshAes192Cbc:
        return 192;
    default:
        return 128;
    }
}

// Kinds run from 1 to 4; entry 0 only keeps the index equal to the kind, and a kind outside the
// range counts as 160 bits.
uint32_t hashBits(int hashKind) {
    static const uint32_t kBits[] = {160, 160, 256, 384, 512};
    return hashKind >= 1 && hashKind <= 4 ? kBits[hashKind] : 160;
}

bool isEcdh(int kex) {
    return kex == kSshKexNistp256 || kex == kSshKexNistp384 || kex == kSshKexNistp521;
}

int fixedGroupOf(int kex) {
    switch (kex) {
    case kSshKexGroup1:
        return 2;
    case kSshKexGroup14Sha1:
    case kSshKexGroup14Sha256:
        return 14;
    case kSshKexGroup16:
        return 16;
    case kSshKexGroup18:
        return 18;
    default:
        return 0;
    }
}

} // namespace

SshGexSizes sshComputeGexSizes(int outCipherId, int hashKind) {
    SshGexSizes s;
    const uint32_t keyBits = cipherKeyBits(outCipherId), hBits = hashBits(hashKind);
    s.numBits = keyBits < hBits ? keyBits : hBits;
    // numBits is at least 128, so the subtraction cannot wrap. AES-256 with SHA-256 gives 256, 255
    // / 64 = 3 and 512 << 3 = 4096; with SHA-1 it gives 160, 159 / 64 = 2 and 2048.
    s.pbits = 512u << ((s.numBits - 1) / 64);
    return s;
}

int sshHashIdOfKind(int hashKind) {
    switch (hashKind) {
    case kSshHashSha256:
        return kHashSha256;
    case kSshHashSha384:
        return kHashSha384;
    case kSshHashSha512:
        return kHashSha512;
    default:
        return kHashSha1;
    }
}

SshKeyExchange::SshKeyExchange() {
    std::memset(m_x25519Private, 0, sizeof(m_x25519Private));
    m_serverPoint.setSecure(true);
    m_sharedMpint.setSecure(true);
}

SshKeyExchange::~SshKeyExchange() {
    // The volatile pointer keeps the compiler from dropping writes to memory that is about to go
    // away.
    volatile uint8_t *p = m_x25519Private;
    for (size_t i = 0; i < sizeof(m_x25519Private); ++i)
        p[i] = 0;
    m_sharedMpint.secureClear();
}

bool SshKeyExchange::isGroupExchange() const {
    return m_kex == kSshKexGexSha1 || m_kex == kSshKexGexSha256;
}

bool SshKeyExchange::isDiffieHellman() const {
    return isGroupExchange() || fixedGroupOf(m_kex) != 0;
}

const char *SshKeyExchange::curveName() const {
    return m_kex == kSshKexNistp384 ? "secp384r1" : (m_kex == kSshKexNistp521 ? "secp521r1" : "secp256r1");
}

bool SshKeyExchange::begin(int kexId, int hashKind, LogBase &log) {
    m_kex = kexId;
    m_hashKind = hashKind;
    m_sharedMpint.secureClear();
    m_clientPoint.clear();
    m_serverPoint.secureClear();
    m_f.clear();
    const int group = fixedGroupOf(kexId);
    if (group) return m_dh.useGroup(group, log);
    // A group exchange gets its group later through takeGexGroup, and the curve methods make their
    // keys in buildInit, so nothing is loaded for them here.
    if (isGroupExchange() || isEcdh(kexId) || kexId == kSshKexCurve25519) return true;
    log.logError("Unexpected key exchange algorithm.");
    return false;
}

bool SshKeyExchange::buildGexRequest(bool oldForm, uint32_t pbits, DataBuffer &out, LogBase &log) {
    out.clear();
    // The old form carries a single number, without the range. exchangeHash must be given the same
    // form and pbits as this request, or the two sides hash different bytes.
    if (oldForm) return out.appendByte(30) && sshPackUint32(pbits, out);
    if (pbits < kGexMinBits || pbits > kGexMaxBits) {
        log.logError("group bit size is out of range.");
        log.logDataUint("pbits", pbits);
        return false;
    }
    return out.appendByte(34) && sshPackUint32(kGexMinBits, out) && sshPackUint32(pbits, out) &&
           sshPackUint32(kGexMaxBits, out);
}

bool SshKeyExchange::takeGexGroup(const DataBuffer &payload, LogBase &log) {
    ByteReader p, g;
    bool ok = payload.getSize() > 1 && payload.getData()[0] == 31;
    SshReader body(payload.getData() + 1, ok ? payload.getSize() - 1 : 0);
    ok = ok && body.getString(p) && body.getString(g);
    SarvikBignum pn;
    ok = ok && pn.loadBigEndian(p.data(), static_cast<uint32_t>(p.remaining()));
    // The bit length is taken from the number, not from the byte count: a 2048-bit p arrives as
    // 257 bytes, because an mpint puts a zero byte before a set top bit.
    const uint32_t bits = ok ? pn.bitLength() : 0;
    if (ok && (bits < kGexMinBits || bits > kGexMaxBits)) {
        log.logError("The server's group is outside 1024 to 8192 bits.");
        log.logDataUint("groupBits", bits);
        ok = false;
    }
    ok = ok && m_dh.setGroupBytes(p.data(), static_cast<uint32_t>(p.remaining()), g.data(),
                                  static_cast<uint32_t>(g.remaining()), log);
    if (!ok) log.logError("Failed to parse KEX_DH_GEX_GROUP.");
    return ok;
}

// Resets and reseeds the generator from 32 fresh bytes of entropy each time buildInit makes an
// ECDH key. The seed is wiped on failure too.
bool SshKeyExchange::ensurePrng(LogBase &log) {
    uint8_t seed[32];
    const bool ok =
        m_prng.resetPrng(log) && getEntropy(32, seed, log) && m_prng.addEntropy(seed, 32, log) && m_prng.reseed(log);
    volatile uint8_t *p = seed;
    for (size_t i = 0; i < sizeof(seed); ++i)
        p[i] = 0;
    if (!ok) log.logError("PRNG initialization failed.");
    return ok;
}

// Makes a fresh private key and packs the public value. Diffie-Hellman needs the group from begin
// or takeGexGroup first; the curve methods ignore numBits. m_clientPoint keeps Q_C because
// exchangeHash must cover the same bytes that were sent.
bool SshKeyExchange::buildInit(uint32_t numBits, DataBuffer &out, LogBase &log) {
    out.clear();
    out.setSecure(true);
    if (m_kex == kSshKexCurve25519) {
        DataBuffer secret;
        secret.setSecure(true);
        uint8_t pub[32];
        if (!genRandomBytesDb(32, secret) || secret.getSize() != 32) {
            log.logError("Failed to generate 32 random bytes.");
            return false;
        }
        if (!x25519KeyPair(secret.getData(), pub, m_x25519Private)) return false;
        m_clientPoint.clear();
        return m_clientPoint.append(pub, 32) && out.appendByte(30) && sshPackBytes(pub, 32, out);
    }
    if (isEcdh(m_kex)) {
        m_clientPoint.clear();
        if (!ensurePrng(log)) return false;
        if (!m_ecdhKey.generateNewKey_ecc(curveName(), m_prng, log)) {
            log.logError("Failed to generate ECDH key.");
            return false;
        }
        if (!m_ecdhKey.exportPublicPoint(m_clientPoint, log)) {
            log.logError("Failed to export ECDH public key.");
            return false;
        }
        return out.appendByte(30) && sshPackBinaryString(m_clientPoint, out);
    }
    if (numBits == 0 || numBits > 10000) {
        log.logError("Invalid number of bits for e.");
        log.logDataUint("numBits", numBits);
        return false;
    }
    // numBits counts bytes here, so 256 asks for a 2048-bit exponent.
    if (!m_dh.create_E(numBits * 8, log)) return false;
    if (!out.appendByte(isGroupExchange() ? 32 : 30)) return false;
    (void)sshPackBignumMpint(m_dh.get_e(), out);
    // The type byte and the mpint's length take five bytes, so a value must follow them; this also
    // catches a failed pack, whose result is dropped above.
    return out.getSize() > 5;
}

bool SshKeyExchange::takeEcdhPoint(const uint8_t *q, uint32_t len, LogBase &log) {
    DataBuffer point, shared;
    shared.setSecure(true);
    _svEccKey server;
    if (!point.append(q, len) || !server.loadSshPubKey(curveName(), point, log)) {
        log.logError("Failed to load SSH server's ECDH KEX public key.");
        return false;
    }
    if (!m_ecdhKey.sharedSecret(server, shared, log)) {
        log.logError("Failed to generate the ECDH shared secret.");
        return false;
    }
    return sshPackMpintBytes(shared.getData(), shared.getSize(), m_sharedMpint);
}

bool SshKeyExchange::takeX25519Point(const uint8_t *q, uint32_t len, LogBase &log) {
    // x25519SharedSecret takes no length, so the size must be checked before the pointer is passed
    // on.
    if (len != 32) {
        log.logError("Invalid server public key.");
        return false;
    }
    DataBuffer shared;
    shared.setSecure(true);
    if (!shared.appendByteN(0, 32) || !x25519SharedSecret(m_x25519Private, q, shared.getData())) {
        log.logError("Invalid shared secret.");
        return false;
    }
    return sshPackMpintBytes(shared.getData(), 32, m_sharedMpint);
}

bool SshKeyExchange::takeDhValue(const uint8_t *f, uint32_t len, LogBase &log) {
    if (!m_f.loadBigEndian(f, len)) {
        log.logError("Failed to parse F.");
        return false;
    }
    if (!m_dh.computeSharedSecret(m_f, log)) {
        log.logError("Failed to find K.");
        return false;
    }
    (void)sshPackBignumMpint(m_dh.get_K(), m_sharedMpint);
    // An mpint of zero is just its four length bytes, so a zero K fails here.
    return m_sharedMpint.getSize() > 4;
}

// Takes apart the reply to buildInit and computes the secret. The earlier secret is cleared first,
// so a bad reply cannot leave an old K behind. The signature is only copied to sigH; checking it
// against H is up to the caller.
bool SshKeyExchange::takeReply(const DataBuffer &payload, DataBuffer &hostKey, DataBuffer &sigH, LogBase &log) {
    hostKey.clear();
    sigH.clear();
    m_sharedMpint.secureClear();
    m_serverPoint.secureClear();
    const uint32_t n = payload.getSize();
    SshReader r(payload.getData() + (n ? 1 : 0), n ? n - 1 : 0);
    ByteReader ks, value, sig;
    if (!n || payload.getData()[0] != replyType() || !r.getString(ks) || !r.getString(value) || !r.getString(sig)) {
        log.logError("Failed to parse server host key.");
        return false;
    }
    const uint32_t vlen = static_cast<uint32_t>(value.remaining());
    if (!hostKey.append(ks.data(), ks.remaining()) || !sigH.append(sig.data(), sig.remaining())) return false;
    if (m_kex == kSshKexCurve25519)
        return takeX25519Point(value.data(), vlen, log) && m_serverPoint.append(value.data(), vlen);
    if (isEcdh(m_kex)) return takeEcdhPoint(value.data(), vlen, log) && m_serverPoint.append(value.data(), vlen);
    return takeDhValue(value.data(), vlen, log);
}

// Packs the values in the order the SSH standards fix. The server signs a hash of the same bytes,
// so a change of order or encoding here makes its signature fail to verify. buildInit and
// takeReply must have succeeded before.
bool SshKeyExchange::exchangeHash(const SshHashInputs &in, bool gexOld, uint32_t pbits, DataBuffer &h,
                                  LogBase &log) const {
    DataBuffer input;
    input.setSecure(true);
    bool ok = sshPackStringSb(*in.clientIdent, input) && sshPackStringSb(*in.serverIdent, input) &&
              sshPackBinaryString(*in.clientKexInit, input) && sshPackBinaryString(*in.serverKexInit, input) &&
              sshPackBinaryString(*in.hostKey, input);
    if (m_kex == kSshKexCurve25519 || isEcdh(m_kex)) {
        ok = ok && sshPackBinaryString(m_clientPoint, input) && sshPackBinaryString(m_serverPoint, input);
    } else {
        if (isGroupExchange()) {
            if (!gexOld) ok = ok && sshPackUint32(kGexMinBits, input);
            ok = ok && sshPackUint32(pbits, input);
            if (!gexOld) ok = ok && sshPackUint32(kGexMaxBits, input);
            (void)sshPackBignumMpint(m_dh.get_p(), input);
            (void)sshPackBignumMpint(m_dh.get_g(), input);
        }
        (void)sshPackBignumMpint(m_dh.get_e(), input);
        (void)sshPackBignumMpint(m_f, input);
    }
    // K already has its mpint length, so it is appended as it is; a further length prefix would
    // change the hash.
    ok = ok && input.appendDb(m_sharedMpint);
    h.clear();
    ok = ok && hashBytesToDb(input.getData(), input.getSize(), sshHashIdOfKind(m_hashKind), h);
    input.secureClear();
    if (!ok) log.logError("Failed to compute the exchange hash.");
    return ok;
}

bool SshKeyExchange::calculateKey(uint32_t needed, char letter, const DataBuffer &h, const DataBuffer &sessionId,
                                  DataBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "calculateKey");
    out.secureClear();
    out.setSecure(true);
    const int hashId = sshHashIdOfKind(m_hashKind);
    DataBuffer input;
    input.setSecure(true);
    bool ok = input.appendDb(m_sharedMpint) && input.appendDb(h) && input.appendByte(static_cast<uint8_t>(letter)) &&
              input.appendDb(sessionId) && hashBytesToDb(input.getData(), input.getSize(), hashId, out);
    // For 64 bytes with SHA-256, the first hash gives 32 and one round brings out to 64. For 24
    // bytes with SHA-1, 20 grows to 40 and the last 16 are cut. Four blocks limit SHA-1 to 80
    // bytes.
    for (uint32_t blocks = 1; ok && out.getSize() < needed && blocks < kMaxKeyBlocks; ++blocks) {
        input.secureClear();
        // out is copied into the input before the new block is added to it, so each block depends
        // on all earlier ones; the letter and session id enter the first hash directly and no
        // later one.
        ok = input.appendDb(m_sharedMpint) && input.appendDb(h) && input.appendDb(out) &&
             hashBytesToDb(input.getData(), input.getSize(), hashId, out);
    }
    input.secureClear();
    // On failure out is left empty, never holding a key shorter than asked for.
    if (!ok || out.getSize() < needed) {
        out.secureClear();
        log.logError("Failed to calculate key.");
        return false;
    }
    out.shorten(out.getSize() - needed);
    return true;
}

// Sets just what calculateKey reads from the object, so key derivation can be checked without
// begin or a server.
bool SshKeyExchange::setSharedSecretForTest(int hashKind, const DataBuffer &kMpint) {
    m_hashKind = hashKind;
    m_sharedMpint.secureClear();
    return m_sharedMpint.appendDb(kMpint);
}

} // namespace sarvik
