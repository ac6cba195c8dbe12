// The P-256 targets: a key pair's d G in the lanes for one scalar; one ECDSA signing of two digests
// as the signer runs it, p256SignR for both nonces at once (their k G side by side in the IFMA lanes,
// or one after the other by windows on the MULX/ADX blocks with the lanes masked off, one inversion
// for both), then p256SignS for each; and ECDH's d Q, whose doublings and sums are the MULX/ADX
// blocks. These entries take the nonces as bytes, so a class can fix them; the signer draws them
// from RFC 6979. Every signature is checked (nonzero r and s), and one in kVerifyEvery is verified
// against the key.
#include <cstring>
#include <memory>
#include <vector>

#include "ctstat.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/p256.h"
#include "sdk/pubkey/p256field.h"
#include "sdk/pubkey/p256lanes.h"

using namespace sarvik;

namespace ctstat {

namespace {

const size_t kVerifyEvery = 16;

// The group order n, big-endian.
const uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                            0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// A scalar in [1, n - 1].
void randomScalar(FastRandom &rng, uint8_t out[32]) {
    static const uint8_t zero[32] = {0};
    do {
        rng.fill(out, 32);
    } while (std::memcmp(out, kOrder, 32) >= 0 || std::memcmp(out, zero, 32) == 0);
}

struct SignInput {
    uint8_t k[kP256LaneScalars][32];
    uint8_t d[32];
    uint8_t e[kP256LaneScalars][32];
};

struct SignOutput {
    uint8_t r[kP256LaneScalars][32], s[kP256LaneScalars][32];
    uint32_t rNonZero[kP256LaneScalars], sNonZero[kP256LaneScalars];
    bool done;
};

// False, with why, when the MULX/ADX blocks do not run on this CPU.
bool mulxRuns(std::string &note) {
    if (!kFeMulx) note = "the P-256 MULX/ADX code does not run on this CPU (no BMI2 and ADX)";
    return kFeMulx;
}

class P256Target final : public Target {
public:
    P256Target(Secret secret, P256Path path) : m_secret(secret), m_path(path) {}

    const char *secret() const override {
        return m_secret == Secret::Key
                   ? "P-256 signing of two digests: one private key against random keys (random nonces in both)"
                   : "P-256 signing of two digests: one pair of nonces against random pairs (one key)";
    }

    bool setUp(FastRandom &rng, std::string &note) override {
        if (m_path == P256Path::Lanes && !p256LanesAvailable()) {
            note = "the P-256 signing lanes do not run on this CPU (no AVX-512 IFMA)";
            return false;
        }
        if (m_path == P256Path::Windows) {
            if (!mulxRuns(note)) return false;
            m_noLanes.reset(new ScopedCryptoFeatures(cpuFeatures() & ~CPU_IFMA));
        }
        randomScalar(rng, m_fixedD);
        for (uint8_t *k : m_fixedK)
            randomScalar(rng, k);
        if (!p256MulBase(m_fixedD, m_fixedQx, m_fixedQy)) {
            note = "the key's public point could not be computed";
            return false;
        }
        note = m_path == P256Path::Lanes ? "nonces' k G in the AVX-512 IFMA lanes, two at once"
                                         : "nonces' k G by windows on the MULX/ADX blocks, the lanes masked off";
        return true;
    }

    bool prepare(const uint8_t *classes, size_t count, FastRandom &rng) override {
        m_in.resize(count);
        m_out.assign(count, SignOutput());
        for (size_t i = 0; i < count; ++i) {
            SignInput &in = m_in[i];
            const bool fixed = classes[i] == 0;
            for (int j = 0; j < kP256LaneScalars; ++j) {
                if (fixed && m_secret == Secret::Input)
                    std::memcpy(in.k[j], m_fixedK[j], 32);
                else
                    randomScalar(rng, in.k[j]);
                rng.fill(in.e[j], 32);
            }
            if (fixed || m_secret == Secret::Input)
                std::memcpy(in.d, m_fixedD, 32);
            else
                randomScalar(rng, in.d);
        }
        return true;
    }

    void run(size_t i) override {
        const SignInput &in = m_in[i];
        SignOutput &out = m_out[i];
        out.done = p256SignR(in.k, kP256LaneScalars, out.r, out.rNonZero);
        for (int j = 0; j < kP256LaneScalars; ++j)
            out.sNonZero[j] = p256SignS(in.k[j], in.d, out.r[j], in.e[j], out.s[j]);
    }

    bool check(size_t count) override {
        for (size_t i = 0; i < count; ++i) {
            const SignOutput &out = m_out[i];
            if (!out.done) return false;
            for (int j = 0; j < kP256LaneScalars; ++j)
                if (!out.rNonZero[j] || !out.sNonZero[j]) return false;
            if (i % kVerifyEvery == 0 && !verified(m_in[i], out)) return false;
        }
        return true;
    }

private:
    bool verified(const SignInput &in, const SignOutput &out) const {
        uint8_t qx[32], qy[32];
        if (std::memcmp(in.d, m_fixedD, 32) == 0) {
            std::memcpy(qx, m_fixedQx, 32);
            std::memcpy(qy, m_fixedQy, 32);
        } else if (!p256MulBase(in.d, qx, qy)) {
            return false;
        }
        for (int j = 0; j < kP256LaneScalars; ++j)
            if (!p256VerifyVartime(qx, qy, in.e[j], out.r[j], out.s[j])) return false;
        return true;
    }

    Secret m_secret;
    P256Path m_path;
    std::unique_ptr<ScopedCryptoFeatures> m_noLanes; // the windows' target, for its life
    uint8_t m_fixedD[32] = {0}, m_fixedQx[32] = {0}, m_fixedQy[32] = {0};
    uint8_t m_fixedK[kP256LaneScalars][32] = {{0}};
    std::vector<SignInput> m_in;
    std::vector<SignOutput> m_out;
};

// A scalar times a point, d P: a fixed private key against random ones. One result in kVerifyEvery
// is checked against d P by verification's variable-time path.
class PointProductTarget : public Target {
public:
    bool prepare(const uint8_t *classes, size_t count, FastRandom &rng) override {
        m_d.resize(count);
        m_out.assign(count, Point());
        for (size_t i = 0; i < count; ++i) {
            if (classes[i] == 0)
                std::memcpy(m_d[i].b, m_fixedD, 32);
            else
                randomScalar(rng, m_d[i].b);
        }
        return true;
    }

    void run(size_t i) override { m_out[i].done = product(m_d[i].b, m_out[i].x, m_out[i].y); }

    bool check(size_t count) override {
        for (size_t i = 0; i < count; ++i) {
            if (!m_out[i].done) return false;
            uint8_t x[32], y[32];
            if (i % kVerifyEvery == 0 && (!reference(m_d[i].b, x, y) || std::memcmp(x, m_out[i].x, 32) != 0 ||
                                          std::memcmp(y, m_out[i].y, 32) != 0))
                return false;
        }
        return true;
    }

protected:
    // The timed product, d times the target's point.
    virtual bool product(const uint8_t d[32], uint8_t x[32], uint8_t y[32]) = 0;
    // The same product by verification's variable-time path.
    virtual bool reference(const uint8_t d[32], uint8_t x[32], uint8_t y[32]) = 0;

    static const uint8_t kZero[32];
    uint8_t m_fixedD[32] = {0}, m_px[32] = {0}, m_py[32] = {0};

private:
    struct Scalar {
        uint8_t b[32];
    };
    struct Point {
        uint8_t x[32], y[32];
        bool done;
    };
    std::vector<Scalar> m_d;
    std::vector<Point> m_out;
};

const uint8_t PointProductTarget::kZero[32] = {0};

// A key pair's public point, d G in the lanes for one scalar.
class P256KeyPairTarget final : public PointProductTarget {
public:
    const char *secret() const override { return "P-256 key pair: one private key against random keys"; }

    bool setUp(FastRandom &rng, std::string &note) override {
        if (!p256LanesAvailable()) {
            note = "the P-256 lanes do not run on this CPU (no AVX-512 IFMA)";
            return false;
        }
        randomScalar(rng, m_fixedD);
        note = "the key's d G in the AVX-512 IFMA lanes, one scalar";
        return p256MulBase(m_fixedD, m_px, m_py); // any point will do as verification's Q
    }

private:
    bool product(const uint8_t d[32], uint8_t x[32], uint8_t y[32]) override { return p256MulBase(d, x, y); }
    bool reference(const uint8_t d[32], uint8_t x[32], uint8_t y[32]) override {
        return p256MulAddVartime(d, m_px, m_py, kZero, x, y);
    }
};

// ECDH's d Q for one peer point.
class P256EcdhTarget final : public PointProductTarget {
public:
    const char *secret() const override { return "P-256 ECDH: one private key against random keys (one peer point)"; }

    bool setUp(FastRandom &rng, std::string &note) override {
        if (!mulxRuns(note)) return false;
        uint8_t peer[32];
        randomScalar(rng, peer);
        randomScalar(rng, m_fixedD);
        if (!p256MulBase(peer, m_px, m_py)) {
            note = "the peer's point could not be computed";
            return false;
        }
        note = "d Q's doublings and sums in the MULX/ADX blocks";
        return true;
    }

private:
    bool product(const uint8_t d[32], uint8_t x[32], uint8_t y[32]) override { return p256Mul(d, m_px, m_py, x, y); }
    bool reference(const uint8_t d[32], uint8_t x[32], uint8_t y[32]) override {
        return p256MulAddVartime(kZero, m_px, m_py, d, x, y);
    }
};

} // namespace

std::unique_ptr<Target> newP256Target(Secret secret, P256Path path) {
    return std::unique_ptr<Target>(new P256Target(secret, path));
}

std::unique_ptr<Target> newP256EcdhTarget(Secret) {
    return std::unique_ptr<Target>(new P256EcdhTarget());
}

std::unique_ptr<Target> newP256KeyPairTarget(Secret) {
    return std::unique_ptr<Target>(new P256KeyPairTarget());
}

} // namespace ctstat
