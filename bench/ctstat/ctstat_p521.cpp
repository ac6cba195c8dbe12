// The P-521 targets, on the fixed-size curve code the key operations take: ECDSA signing of one
// digest (k G, r = x mod n, then s = k^-1 (e + d r)) with the nonce as the secret, and ECDH (d Q for
// one peer point) with the private key as the secret. The calls are those of the key code, mp_int
// in and out. Every result is checked: one signature in kCheckEvery is verified against the key,
// one shared point in kCheckEvery is recomputed as q (d G) from the peer's scalar q.
#include <memory>

#include "ctstat.h"
#include "sdk/pubkey/ecccurve.h"
#include "sdk/pubkey/eccfixed.h"

using namespace sarvik;

namespace ctstat {

namespace {

const size_t kCheckEvery = 16;
const int kLimbs = 9;

// A scalar in [1, n - 1].
void randomScalar(FastRandom &rng, mp_int &out) {
    const mp_int &order = eccCurveParams(kEccP521)->n;
    uint8_t be[8 * kLimbs] = {0};
    mp_int::toBigEndian(&order, be + (8 * kLimbs - mp_int::byteCount(&order)));
    uint64_t n[kLimbs] = {0}, v[kLimbs];
    for (int i = 0; i < 8 * kLimbs; ++i)
        n[i / 8] |= static_cast<uint64_t>(be[8 * kLimbs - 1 - i]) << (8 * (i % 8));
    uint64_t any = 0;
    do {
        rng.below(n, kLimbs, v);
        any = 0;
        for (uint64_t w : v)
            any |= w;
    } while (any == 0);
    for (int i = 0; i < 8 * kLimbs; ++i)
        be[8 * kLimbs - 1 - i] = static_cast<uint8_t>(v[i / 8] >> (8 * (i % 8)));
    mp_int::loadBigEndian(&out, be, sizeof(be));
}

struct Call {
    mp_int secret, e, r, s;
    _svEccPoint R;
    bool done = false;
};

class P521Target final : public Target {
public:
    explicit P521Target(Secret secret) : m_secret(secret) {}

    const char *secret() const override {
        return m_secret == Secret::Key ? "P-521 ECDH: one private key against random keys (one peer point)"
                                       : "P-521 signing of one digest: one nonce against random nonces (one key)";
    }

    bool setUp(FastRandom &rng, std::string &note) override {
        if (!eccFixedSupports(kEccP521)) {
            note = "P-521 has no fixed-size code";
            return false;
        }
        randomScalar(rng, m_key);
        randomScalar(rng, m_peer);
        randomScalar(rng, m_fixed);
        if (!eccFixedMulBase(kEccP521, m_key, m_keyPoint) || !eccFixedMulBase(kEccP521, m_peer, m_peerPoint)) {
            note = "the keys' public points could not be computed";
            return false;
        }
        note = m_secret == Secret::Key ? "d Q on the fixed-size code (64-bit limbs, no vector unit)"
                                       : "k G and s on the fixed-size code (64-bit limbs, no vector unit)";
        return true;
    }

    bool prepare(const uint8_t *classes, size_t count, FastRandom &rng) override {
        m_calls.reset(new Call[count]);
        for (size_t i = 0; i < count; ++i) {
            Call &c = m_calls[i];
            if (classes[i] == 0) {
                if (mp_int::copyValue(&m_fixed, &c.secret) != mp_int::kOk) return false;
            } else {
                randomScalar(rng, c.secret);
            }
            uint8_t digest[64];
            rng.fill(digest, sizeof(digest));
            if (!mp_int::loadBigEndian(&c.e, digest, sizeof(digest))) return false;
        }
        return true;
    }

    void run(size_t i) override {
        Call &c = m_calls[i];
        if (m_secret == Secret::Key) {
            c.done = eccFixedMul(kEccP521, c.secret, m_peerPoint, c.R);
            return;
        }
        c.done = eccFixedMulBase(kEccP521, c.secret, c.R) &&
                 mp_int::mod(&c.R.x, &eccCurveParams(kEccP521)->n, &c.r) == mp_int::kOk &&
                 eccFixedSignS(kEccP521, c.secret, m_key, c.r, c.e, c.s);
    }

    bool check(size_t count) override {
        for (size_t i = 0; i < count; ++i) {
            const Call &c = m_calls[i];
            if (!c.done) return false;
            if (i % kCheckEvery == 0 && !checked(c)) return false;
        }
        return true;
    }

private:
    bool checked(const Call &c) const {
        if (m_secret == Secret::Key) {
            _svEccPoint dG, expected;
            return eccFixedMulBase(kEccP521, c.secret, dG) && eccFixedMul(kEccP521, m_peer, dG, expected) &&
                   mp_int::compare(&expected.x, &c.R.x) == 0 && mp_int::compare(&expected.y, &c.R.y) == 0;
        }
        bool verified = false;
        return !mp_int::isZero(&c.r) && !mp_int::isZero(&c.s) &&
               eccFixedVerify(kEccP521, c.e, c.r, c.s, m_keyPoint, verified) && verified;
    }

    Secret m_secret;
    mp_int m_key, m_peer, m_fixed;
    _svEccPoint m_keyPoint, m_peerPoint;
    std::unique_ptr<Call[]> m_calls;
};

} // namespace

std::unique_ptr<Target> newP521Target(Secret secret) {
    return std::unique_ptr<Target>(new P521Target(secret));
}

} // namespace ctstat
