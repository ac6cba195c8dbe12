/*
 * Runs one side of a Diffie-Hellman agreement: a group is set and checked, a private exponent is
 * chosen or given, its public value is computed, and the peer's value becomes the shared secret.
 * The group setters finish in finishGroup, which checks p and g and derives q and the bit mask
 * that the choice of exponent relies on. Both ways of getting an exponent finish in computeE. The
 * calls must come in the order group, exponent, secret, because each later step reads members the
 * earlier ones filled and refuses to run when they are unset.
 */
#include "sdk/pubkey/dh.h"

#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

namespace {

// RFC 2409 group 2 (1024 bits).
const char kGroup2Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
// RFC 3526 group 14 (2048 bits).
const char kGroup14Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
// RFC 3526 group 16 (4096 bits).
const char kGroup16Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6"
    "287C59474E6BC05D99B2964FA090C3A2233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199FFFFFFFFFFFFFFFF";
// RFC 3526 group 18 (8192 bits).
const char kGroup18Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6"
    "287C59474E6BC05D99B2964FA090C3A2233BA186515BE7ED1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C93402849236C3FAB4D27C7026C1D4DCB2602646DEC9751E763DBA37BD"
    "F8FF9406AD9E530EE5DB382F413001AEB06A53ED9027D831179727B0865A8918DA3EDBEBCF9B14ED44CE6CBACED4BB1B"
    "DB7F1447E6CC254B332051512BD7AF426FB8F401378CD2BF5983CA01C64B92ECF032EA15D1721D03F482D7CE6E74FEF6"
    "D55E702F46980C82B5A84031900B1C9E59E7C97FBEC7E8F323A97A7E36CC88BE0F1D45B7FF585AC54BD407B22B4154AA"
    "CC8F6D7EBF48E1D814CC5ED20F8037E0A79715EEF29BE32806A1D58BB7C5DA76F550AA3D8A1FBFF0EB19CCB1A313D55C"
    "DA56C9EC2EF29632387FE8D76E3C0468043E8F663F4860EE12BF2D5B0B7474D6E694F91E6DBE115974A3926F12FEE5E4"
    "38777CB6A932DF8CD8BEC4D073B931BA3BC832B68D9DD300741FA7BF8AFC47ED2576F6936BA424663AAB639C5AE4F568"
    "3423B4742BF1C978238F16CBE39D652DE3FDB8BEFC848AD922222E04A4037C0713EB57A81A23F0C73473FC646CEA306B"
    "4BCBC8862F8385DDFA9D4B7FA2C087E879683303ED5BDD3A062B3CF5B3A278A66D2A13F83F44F82DDF310EE074AB6A36"
    "4597E899A0255DC164F31CC50846851DF9AB48195DED7EA1B1D510BD7EE74D73FAF36BC31ECFA268359046F4EB879F92"
    "4009438B481C6CD7889A002ED5EE382BC9190DA6FC026E479558E4475677E9AA9E3050E2765694DFC81F56E880B96E71"
    "60C980DD98EDD3DFFFFFFFFFFFFFFFFF";

// The groups RFC 3526 names that useGroup offers, with the random bits of their short private
// exponent, as RFC 7919 section 5.2 gives them for the same sizes.
struct NamedGroup {
    int number;
    const char *prime;
    // The n that create_E takes, not the length of x: 225 gives 2^225 plus 225 random bits, so x
    // is 226 bits long.
    uint32_t exponentBits;
};
// Group 2 has no row, so namedGroupOf does not find it and its exponent is full length.
const NamedGroup kNamedGroups[] = {{14, kGroup14Prime, 225}, {16, kGroup16Prime, 325}, {18, kGroup18Prime, 400}};

// Candidates for x before create_E gives up; each lies in range with probability above one half.
constexpr int kExponentTries = 1000;

// Goes through bytes: the 256 digits of group 2 become 128 bytes, read most significant first.
bool loadHex(const char *hex, SarvikBignum &out) {
    DataBuffer bytes;
    StringBuffer text(hex);
    return text.hexToDataBuffer(bytes) && out.loadBigEndian(bytes.getData(), bytes.getSize());
}

// y = base^x mod p over the bignums.
bool powMod(const SarvikBignum &base, const SarvikBignum &x, const SarvikBignum &p, SarvikBignum &y) {
    // The chain stops at the first step that fails, and y is written last, so y stays untouched
    // unless the power was computed.
    mp_int b, e, m, r;
    return base.toMpInt(b) && x.toMpInt(e) && p.toMpInt(m) && mp_int::exptMod(&b, &e, &m, &r) == mp_int::kOk &&
           y.fromMpInt(r);
}

// 1 < v < p - 1.
bool insideGroup(const SarvikBignum &v, const SarvikBignum &p) {
    // m becomes p - 1 in place. The ends are left out because powers of 1 and p - 1 are only ever
    // 1 or p - 1. For p = 23 the values 2 to 21 pass.
    mp_int a, m;
    if (!v.toMpInt(a) || !p.toMpInt(m) || mp_int::subDigit(&m, 1, &m) != mp_int::kOk) return false;
    return mp_int::compareDigit(&a, 1) > 0 && mp_int::compare(&a, &m) < 0;
}

// Tells a loaded value from an empty one; the methods below use it to check that an earlier step
// was done.
bool isSet(const SarvikBignum &v) {
    return v.hasWords() && v.wordCount() > 0;
}

// The named group whose prime p is, with g = 2; null for any other group.
const NamedGroup *namedGroupOf(const SarvikBignum &p, const SarvikBignum &g) {
    // The generator must match as well: a listed prime with a g other than 2 counts as unnamed and
    // gets a full-length exponent.
    SarvikBignum two;
    if (!two.setUint32(2) || SarvikBignum::compare(g, two) != 0) return nullptr;
    for (const NamedGroup &n : kNamedGroups) {
        SarvikBignum prime;
        // Each prime's hex digits are all significant: only the one of p's length is loaded.
        if (4 * std::strlen(n.prime) == p.bitLength() && loadHex(n.prime, prime) &&
            SarvikBignum::compare(p, prime) == 0)
            return &n;
    }
    return nullptr;
}

} // namespace

// Drops x, e and K along with the group, so after useGroup an exponent has to be chosen again.
void SarvikDh::clearAll() {
    for (SarvikBignum *v : {&m_g, &m_p, &m_q, &m_mask, &m_x, &m_e, &m_K})
        v->clear();
    m_namedExponentBits = 0;
}

bool SarvikDh::finishGroup(LogBase &log) {
    const uint32_t bits = m_p.bitLength();
    // The low bit of p must be 1: only for an odd p does the shift below give exactly (p - 1) / 2.
    if (bits < 3 || bits > kMaxPrimeBits || (m_p.byteAt(0) & 1) == 0 || !insideGroup(m_g, m_p)) {
        log.logError("Diffie-Hellman group is not valid.");
        log.logDataUint("primeBits", bits);
        // A refused group is wiped, so later calls find p unset and fail. x, e and K are not
        // touched here.
        for (SarvikBignum *v : {&m_g, &m_p, &m_q, &m_mask})
            v->clear();
        return false;
    }
    // A named group takes its short exponent however it came: by number, or by its values from a
    // TLS server.
    const NamedGroup *named = namedGroupOf(m_p, m_g);
    m_namedExponentBits = named ? named->exponentBits : 0;
    // With p = 23, q is 11 (binary 1011) and the mask is 15, all four bits set. create_E uses the
    // mask both to trim random bits and as the source of q's bit length.
    return m_p.shiftRight(m_q, 1) && m_mask.setAllOnesMaskOf(m_q);
}

bool SarvikDh::useGroup(int group, LogBase &log) {
    clearAll();
    const char *prime = kGroup2Prime;
    for (const NamedGroup &n : kNamedGroups)
        if (n.number == group) prime = n.prime;
    return m_g.setUint32(2) && loadHex(prime, m_p) && finishGroup(log);
}

bool SarvikDh::setGroupBytes(const uint8_t *p, uint32_t pLen, const uint8_t *g, uint32_t gLen, LogBase &log) {
    // Reset before loading, so that a failed load cannot leave the previous group's short exponent
    // length beside a new prime.
    m_namedExponentBits = 0;
    if (!m_p.loadBigEndian(p, pLen) || !m_g.loadBigEndian(g, gLen)) {
        log.logError("Diffie-Hellman group is not valid.");
        return false;
    }
    return finishGroup(log);
}

bool SarvikDh::setGroup(const SarvikBignum &p, const SarvikBignum &g, LogBase &log) {
    m_namedExponentBits = 0;
    if (!m_p.copyFrom(p) || !m_g.copyFrom(g)) return false;
    return finishGroup(log);
}

// Expects the caller to have checked the range of m_x. Clears e on failure, so exportParams then
// fails instead of giving out a value that does not belong to x.
bool SarvikDh::computeE(LogBase &log) {
    if (!powMod(m_g, m_x, m_p, m_e)) {
        log.logError("Failed to compute the Diffie-Hellman public value.");
        m_e.clear();
        return false;
    }
    return true;
}

bool SarvikDh::create_E(uint32_t n, LogBase &log) {
    LogContextExitor ctx(log, "create_E", log.isVerbose());
    // Emptied before the checks, so even a refused n leaves no public value from an older
    // exponent.
    m_e.clear();
    if (n == 0 || n > 60000 || !isSet(m_p)) return false;
    // The bit length of q, for example 2047 for a 2048-bit p.
    const uint32_t m = m_mask.bitLength();
    SarvikBignum one;
    if (!one.setUint32(1)) return false;
    // A candidate outside 1 < x < q is thrown away and drawn again rather than reduced mod q,
    // which would favour some values. With q = 11 and mask 15, the masked branch accepts 2 to 10,
    // which is 9 of 16 draws.
    for (int candidate = 0; candidate < kExponentTries; ++candidate) {
        m_x.clear();
        DataBuffer random, bytes;
        // Both buffers come to hold bits of the private exponent, so they are marked before
        // anything is written to them.
        random.setSecure(true);
        bytes.setSecure(true);
        // Every bit of x below its top comes from a random byte, uniform over all 256 values.
        if (n >= m) {
            // x = mask AND random: at most the bit length of q.
            if (!m_mask.appendMpi(bytes, log)) return false;
            if (!genRandomBytesDb(bytes.getSize(), random)) {
                log.logError("Failed to get random bytes.");
                log.logDataUint("numRandom", bytes.getSize());
                return false;
            }
            // The first two bytes of the MPI form stay as appendMpi wrote them; masking starts
            // after them. The mask's zero bits above q's top bit keep x within q's length.
            for (uint32_t i = 2; i < bytes.getSize(); ++i)
                bytes.getData()[i] &= random.getData()[i];
            if (!m_x.loadMpi(bytes.getData(), bytes.getSize())) {
                log.logError("Invalid bignum for x.");
                return false;
            }
        } else {
            // x = 2^n plus n random bits, byte j giving bits 8j to 8j + 7.
            const uint32_t count = (n + 7) / 8;
            // Setting bit n first fixes the length of x; the loop then fills only the bits below
            // it. n = 225 takes (225 + 7) / 8 = 29 random bytes.
            if (!m_x.setPowerOfTwo(n) || !genRandomBytesDb(count, random)) {
                log.logError("Failed to get random bytes.");
                log.logDataUint("numRandom", count);
                return false;
            }
            // Bit 224 comes from byte 28, shift 0; the other seven bits of that last byte go
            // unused.
            for (uint32_t bit = 0; bit < n; ++bit)
                m_x.setBit(bit, (random.getData()[bit / 8] >> (bit % 8)) & 1);
        }
        // Applies to both branches. With n at least 2 below m the first candidate always passes,
        // since x < 2^(n + 1) <= 2^(m - 1) <= q.
        if (SarvikBignum::compare(one, m_x) < 0 && SarvikBignum::compare(m_x, m_q) < 0) return computeE(log);
    }
    // The last rejected candidate must not stay behind, because computeSharedSecret works with
    // whatever x is set.
    m_x.clear();
    log.logError("Failed to choose a Diffie-Hellman private exponent.");
    return false;
}

// For group 2 the named length is 0, so n is 1023, q's own length, and create_E takes its masked
// branch. The 16,384-bit limit on p keeps this n below create_E's limit of 60,000.
bool SarvikDh::create_E_forGroup(LogBase &log) {
    // create_E(n) below q's length gives x = 2^n plus n random bits; at or above it, a masked x below q.
    return create_E(m_namedExponentBits ? m_namedExponentBits : m_mask.bitLength(), log);
}

bool SarvikDh::useExponent(const SarvikBignum &x, LogBase &log) {
    m_e.clear();
    // The upper bound is p - 1 here, not q as in create_E. An x out of range leaves the earlier
    // m_x in place, but e is already empty.
    if (!isSet(m_p) || !insideGroup(x, m_p) || !m_x.copyFrom(x)) {
        log.logError("Diffie-Hellman private exponent is not valid.");
        return false;
    }
    return computeE(log);
}

bool SarvikDh::computeSharedSecret(const SarvikBignum &f, LogBase &log) {
    // Cleared first, so a refused peer value cannot leave the secret of an earlier call readable
    // through get_K.
    m_K.clear();
    if (!isSet(m_p) || !isSet(m_x)) {
        log.logError("No Diffie-Hellman exponent to compute a secret with.");
        return false;
    }
    // f = 0, 1 or p - 1 (and anything outside the group) would make K one of a few known values.
    if (!insideGroup(f, m_p)) {
        log.logError("Diffie-Hellman peer value is not valid.");
        return false;
    }
    SarvikBignum one;
    // K is 1 when the order of f divides x, which the range check on f cannot see. With p = 23, f
    // = 2 and x = 11, 2^11 = 2048 = 89 * 23 + 1, so K would be 1 and is refused.
    if (!powMod(f, m_x, m_p, m_K) || !one.setUint32(1) || SarvikBignum::compare(m_K, one) == 0) {
        log.logError("Diffie-Hellman shared secret is not valid.");
        m_K.clear();
        return false;
    }
    return true;
}

bool SarvikDh::exportParams(DataBuffer &p, DataBuffer &g, DataBuffer &e) const {
    p.clear();
    g.clear();
    e.clear();
    // e is set only by create_E or useExponent, so one of them must have succeeded first;
    // otherwise the three buffers come back empty.
    if (!isSet(m_p) || !isSet(m_g) || !isSet(m_e)) return false;
    return m_p.appendBigEndian(p) && m_g.appendBigEndian(g) && m_e.appendBigEndian(e);
}

} // namespace sarvik
