// MontContext: one odd modulus with the fastest Montgomery engine this CPU has and the constants
// that bring numbers in and out of Montgomery form, built once so that a key's repeated
// exponentiations (RSA's n, p and q) pay for the set-up once. Residues are in the engine's layout
// (words() 64-bit words each); plain numbers are limbs() little-endian 64-bit limbs. Only
// exptModPublic looks at the values or the exponent's bits; every other operation runs the same
// instructions and touches the same memory whatever the values.
#pragma once

#include <cstdint>
#include <memory>

#include "sdk/pubkey/montgomery.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

class MontContext {
public:
    MontContext() {}
    MontContext(const MontContext &) = delete;
    MontContext &operator=(const MontContext &) = delete;

    // Sets the context up for an odd m > 1; wideLimbs (0 for none) is the length of the numbers
    // reduceWide will take; partner, when given, is the context whose exponentiations this one's
    // will run beside (exptModPair), so that the engine can be chosen to pair with its. kOk,
    // kErrVal (m even or not above 1) or kErrMem.
    [[nodiscard]] int init(const mp_int &m, int wideLimbs, const MontContext *partner = nullptr);
    // Whether the context was built for m.
    bool isFor(const mp_int &m) const { return m_engine && mp_int::compare(&m_value, &m) == 0; }

    const mp_int &value() const { return m_value; }
    int limbs() const { return m_n; }
    // The words a residue takes, rounded up so that residues laid end to end keep the 64-byte
    // alignment the vector engine needs.
    int words() const { return (m_engine->words() + 7) & ~7; }
    const uint64_t *modulus() const { return m_modulus->get(); }

    // x (limbs() limbs, below the modulus) into Montgomery form, and back into limbs below it.
    void toMont(const uint64_t *x, uint64_t *out);
    void fromMont(const uint64_t *in, uint64_t *out);
    // v modulo the modulus (v of any size and sign) into Montgomery form. kOk or kErrMem.
    [[nodiscard]] int toMontValue(const mp_int &v, uint64_t *out);
    // x of the init's wideLimbs limbs (which must not be 0), whatever its size, reduced into
    // Montgomery form.
    void reduceWide(const uint64_t *x, uint64_t *out);
    void mul(const uint64_t *a, const uint64_t *b, uint64_t *out) { m_engine->mul(a, b, out); }
    // out = x v for a plain x (limbs() limbs, below the modulus) and a residue a = v R, into plain
    // limbs below the modulus; work holds a residue.
    void mulPlain(const uint64_t *x, const uint64_t *a, uint64_t *out, uint64_t *work);
    void sqr(const uint64_t *a, uint64_t *out) { m_engine->sqr(a, out); }

    // base^x in Montgomery form for a secret x >= 0: fixed windows over all of x's bits, a product
    // after each and table reads that touch every entry; only x's bit length shows. kOk or kErrMem.
    [[nodiscard]] int exptMod(const uint64_t *base, const mp_int &x, uint64_t *out);
    // exptMod here and base2^x2 in other (out2) together, the windows of both in step so that
    // engines that can interleave their products do (RSA's two CRT halves).
    [[nodiscard]] int exptModPair(const uint64_t *base, const mp_int &x, uint64_t *out, MontContext *other,
                                  const uint64_t *base2, const mp_int &x2, uint64_t *out2);
    // base^x for a public x > 0: variable time, square and multiply over x's bits (17 products for
    // 65537), for verification and the check of private results; out must not be base.
    void exptModPublic(const uint64_t *base, const mp_int &x, uint64_t *out);
    // y = x^e for a plain x (limbs() limbs, below the modulus) and a public e > 0, in variable
    // time, into plain limbs; work holds two residues.
    void powerPublic(const uint64_t *x, const mp_int &e, uint64_t *y, uint64_t *work);

private:
    mp_int m_value;
    int m_n = 0;
    int m_wide = 0;
    uint64_t m_rho = 0;
    std::unique_ptr<MontEngine> m_engine;
    // The modulus's limbs; then residues R^2, the plain 1 and 2^(64 s) R^2 for reduceWide's s
    // steps, and scratch for a residue or a wide number.
    std::unique_ptr<montgomery::SecureWords> m_modulus, m_residues;
    uint64_t *m_rr = nullptr, *m_one = nullptr, *m_wideConst = nullptr, *m_scratch = nullptr;
};

namespace montgomery {
// The limbs needed for a's magnitude, a's magnitude in n limbs (a must fit), and n limbs into a.
int limbsFor(const mp_int *a);
void toLimbs(const mp_int *a, int n, uint64_t *out);
int fromLimbs(const uint64_t *in, int n, mp_int *a);
// n limbs as exactly k big-endian bytes (limbs short of k give leading zeros; the value must fit),
// with no branch or address that depends on the value, so a secret's leading zeros stay unseen.
void toBigEndian(const uint64_t *in, int n, uint8_t *out, uint32_t k);
// The window width for an exponent of that many bits: 2 for the shortest, up to 8 above 3,529 bits.
int windowBits(int exponentBits);
} // namespace montgomery

} // namespace sarvik
