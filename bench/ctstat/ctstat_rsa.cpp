// The RSA targets: RsaWorkspace::blindedCrt, the private operation of RSA signing (the
// representative blinded, both CRT halves raised in step, Garner's recombination, the result
// unblinded), on 2048-bit keys whose modulus and primes take the IFMA engines. Each result is
// checked with the public exponent, as the signer does.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ctstat.h"
#include "sdk/pubkey/montcontext.h"
#include "sdk/pubkey/montgomery.h"
#include "sdk/pubkey/rsaworkspace.h"

using namespace sarvik;

namespace ctstat {

namespace {

const int kPrimeLimbs = 16; // 1,024-bit primes
const int kLimbs = 32;      // 2,048-bit moduli
const uint32_t kE = 65537;
// Workspaces. Their place in memory moves their times by a few hundred ticks, a difference
// between two sets of them that the test sees as plainly as a leak: so the representative's
// classes share all of them, and the key's classes get a fresh random half each for every batch.
const int kSlots = 64;
// The keys the random class of the key draws from.
const int kRandomKeys = 64;
const int kPrimeTries = 100000;

struct RsaKey {
    mp_int n, e, p, q, dP, dQ, qInv;
};

// One workspace with its key's values, each slot in memory of its own.
struct Slot {
    RsaWorkspace ws;
    mp_int dP, dQ;
    uint64_t n[kLimbs];
};

bool ok(int rc) {
    return rc == mp_int::kOk;
}

// The odd primes below 2,048, for the trial division of prime candidates.
std::vector<uint32_t> smallOddPrimes() {
    std::vector<uint32_t> primes;
    for (uint32_t c = 3; c < 2048; c += 2) {
        bool prime = true;
        for (uint32_t d = 3; d * d <= c && prime; d += 2)
            prime = c % d != 0;
        if (prime) primes.push_back(c);
    }
    return primes;
}

uint32_t remainderBy(const uint64_t *limbs, int n, uint32_t d) {
    uint64_t r = 0;
    for (int j = n - 1; j >= 0; --j)
        r = static_cast<uint64_t>(((static_cast<unsigned __int128>(r) << 64) | limbs[j]) % d);
    return static_cast<uint32_t>(r);
}

// base^(p - 1) = 1 mod p: enough, after the trial division, for keys that only serve timings and
// whose every result is checked.
bool fermat(const mp_int &p, uint32_t base) {
    MontContext m;
    mp_int exponent, b;
    if (!ok(m.init(p, 0)) || !ok(mp_int::subDigit(&p, 1, &exponent)) || !ok(mp_int::setUint32(&b, base))) return false;
    montgomery::SecureWords residues(2 * static_cast<int64_t>(m.words()));
    std::vector<uint64_t> plain(m.limbs());
    if (!residues.get()) return false;
    uint64_t *a = residues.get(), *power = a + m.words();
    if (!ok(m.toMontValue(b, a))) return false;
    m.exptModPublic(a, exponent, power);
    m.fromMont(power, plain.data());
    for (size_t j = 1; j < plain.size(); ++j)
        if (plain[j] != 0) return false;
    return plain[0] == 1;
}

// A 1,024-bit prime with its top two bits set (two make a 2,048-bit n) and its CRT exponent
// e^-1 mod (p - 1) of the same length: the exponentiation shows the exponent's length (public, as
// the key's size is), so every key of a pool has the same lengths and only their bits differ.
bool randomPrime(FastRandom &rng, mp_int &p, mp_int &d) {
    static const std::vector<uint32_t> primes = smallOddPrimes();
    mp_int e, pMinus1;
    if (!ok(mp_int::setUint32(&e, kE))) return false;
    uint64_t limbs[kPrimeLimbs];
    for (int tries = 0; tries < kPrimeTries; ++tries) {
        for (uint64_t &l : limbs)
            l = rng.next();
        limbs[kPrimeLimbs - 1] |= uint64_t(3) << 62;
        limbs[0] |= 1;
        bool composite = remainderBy(limbs, kPrimeLimbs, kE) == 1; // e must be prime to p - 1
        for (size_t i = 0; i < primes.size() && !composite; ++i)
            composite = remainderBy(limbs, kPrimeLimbs, primes[i]) == 0;
        if (composite || !ok(montgomery::fromLimbs(limbs, kPrimeLimbs, &p)) || !fermat(p, 2) || !fermat(p, 3)) continue;
        if (!ok(mp_int::subDigit(&p, 1, &pMinus1)) || !ok(mp_int::invMod(&e, &pMinus1, &d))) return false;
        if (mp_int::bitCount(&d) == mp_int::bitCount(&p)) return true;
    }
    return false;
}

bool randomKey(FastRandom &rng, RsaKey &k) {
    if (!randomPrime(rng, k.p, k.dP) || !randomPrime(rng, k.q, k.dQ) || mp_int::compare(&k.p, &k.q) == 0) return false;
    return ok(mp_int::mul(&k.p, &k.q, &k.n)) && ok(mp_int::invMod(&k.q, &k.p, &k.qInv)) &&
           ok(mp_int::setUint32(&k.e, kE)) && mp_int::bitCount(&k.n) == 64 * kLimbs;
}

bool initSlot(FastRandom &rng, const RsaKey &k, Slot &s) {
    montgomery::toLimbs(&k.n, kLimbs, s.n);
    uint64_t limbs[kLimbs];
    rng.below(s.n, kLimbs, limbs);
    limbs[0] |= 2; // r > 1
    mp_int r;
    return ok(s.ws.initPublic(k.n, k.e)) && ok(s.ws.initPrivate(k.p, k.q, k.qInv)) &&
           ok(montgomery::fromLimbs(limbs, kLimbs, &r)) && ok(s.ws.setBlinding(r)) &&
           ok(mp_int::copyValue(&k.dP, &s.dP)) && ok(mp_int::copyValue(&k.dQ, &s.dQ));
}

// The IFMA engine a MontContext for m takes (it tries the row form, then the other, then the
// scalar ones); null when neither IFMA form serves m here.
const char *ifmaEngine(const mp_int &m) {
    const int n = montgomery::limbsFor(&m);
    std::vector<uint64_t> limbs(n);
    montgomery::toLimbs(&m, n, limbs.data());
    std::unique_ptr<MontEngine> engine(newMontEngineIfmaRows(limbs.data(), n));
    if (engine) return "IFMA rows";
    engine.reset(newMontEngineIfma(limbs.data(), n));
    return engine ? "IFMA" : nullptr;
}

// The first `count` of values 0 to n - 1 in random order.
std::vector<int> shuffled(FastRandom &rng, int n, int count) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = i;
    for (int i = 0; i < count; ++i)
        std::swap(v[i], v[i + static_cast<int>(rng.next() % static_cast<uint64_t>(n - i))]);
    v.resize(count);
    return v;
}

class RsaTarget final : public Target {
public:
    explicit RsaTarget(Secret secret) : m_secret(secret) {}

    const char *secret() const override {
        return m_secret == Secret::Key
                   ? "RSA CRT signing, 2048 bits: one key against random keys (random representatives in both)"
                   : "RSA CRT signing, 2048 bits: one representative against random ones (one key)";
    }

    bool setUp(FastRandom &rng, std::string &note) override {
        const int keys = m_secret == Secret::Key ? 1 + kRandomKeys : 1;
        for (int k = 0; k < keys; ++k) {
            std::unique_ptr<RsaKey> key(new RsaKey);
            if (!randomKey(rng, *key)) {
                note = "no RSA key could be made";
                return false;
            }
            m_keys.push_back(std::move(key));
        }
        const RsaKey &fixed = *m_keys[0];
        const char *forN = ifmaEngine(fixed.n), *forP = ifmaEngine(fixed.p), *forQ = ifmaEngine(fixed.q);
        if (!forN || !forP || !forQ) {
            note = "the 2048-bit modulus or its primes take no IFMA engine on this CPU";
            return false;
        }
        note = std::string("engines: n ") + forN + ", p " + forP + ", q " + forQ;
        for (int j = 0; j < kSlots; ++j) {
            m_slots.push_back(std::unique_ptr<Slot>(new Slot));
            if (m_secret == Secret::Input && !initSlot(rng, fixed, *m_slots[j])) {
                note = "a key's workspace could not be set up";
                return false;
            }
            m_ofClass[0].push_back(m_slots[j].get());
        }
        m_ofClass[1] = m_ofClass[0];
        uint64_t n[kLimbs];
        montgomery::toLimbs(&fixed.n, kLimbs, n);
        rng.below(n, kLimbs, m_fixedInput);
        return true;
    }

    bool prepare(const uint8_t *classes, size_t count, FastRandom &rng) override {
        if (m_secret == Secret::Key && !deal(rng)) return false;
        m_chosen.resize(count);
        m_in.resize(count * kLimbs);
        m_out.assign(count * kLimbs, 0);
        for (size_t i = 0; i < count; ++i) {
            const std::vector<Slot *> &pool = m_ofClass[classes[i]];
            Slot *s = pool[rng.next() % pool.size()];
            m_chosen[i] = s;
            uint64_t *x = &m_in[i * kLimbs];
            if (m_secret == Secret::Input && classes[i] == 0)
                std::memcpy(x, m_fixedInput, sizeof(m_fixedInput));
            else
                rng.below(s->n, kLimbs, x);
        }
        return true;
    }

    void run(size_t i) override {
        Slot &s = *m_chosen[i];
        const int rc = s.ws.blindedCrt(&m_in[i * kLimbs], s.dP, s.dQ, &m_out[i * kLimbs]);
        m_failed = m_failed || rc != mp_int::kOk;
    }

    bool check(size_t count) override {
        uint64_t back[kLimbs];
        for (size_t i = 0; i < count && !m_failed; ++i)
            m_failed = !ok(m_chosen[i]->ws.publicOp(&m_out[i * kLimbs], back)) ||
                       std::memcmp(back, &m_in[i * kLimbs], sizeof(back)) != 0;
        return !m_failed;
    }

private:
    // The key's classes for a batch: a random half of the workspaces gets the fixed key, the other
    // half as many of the random keys.
    bool deal(FastRandom &rng) {
        const std::vector<int> order = shuffled(rng, kSlots, kSlots);
        const std::vector<int> drawn = shuffled(rng, kRandomKeys, kSlots / 2);
        m_ofClass[0].clear();
        m_ofClass[1].clear();
        for (int j = 0; j < kSlots; ++j) {
            const int c = j < kSlots / 2 ? 0 : 1;
            Slot *s = m_slots[order[j]].get();
            if (!initSlot(rng, c == 0 ? *m_keys[0] : *m_keys[1 + drawn[j - kSlots / 2]], *s)) return false;
            m_ofClass[c].push_back(s);
        }
        return true;
    }

    Secret m_secret;
    std::vector<std::unique_ptr<RsaKey>> m_keys; // the fixed key first
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::vector<Slot *> m_ofClass[2];
    uint64_t m_fixedInput[kLimbs] = {0};
    std::vector<Slot *> m_chosen;
    std::vector<uint64_t> m_in, m_out;
    bool m_failed = false;
};

} // namespace

std::unique_ptr<Target> newRsaTarget(Secret secret) {
    return std::unique_ptr<Target>(new RsaTarget(secret));
}

} // namespace ctstat
