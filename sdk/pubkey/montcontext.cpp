// MontContext: engine choice, Montgomery constants, wide reduction and the two exponentiations.
#include "sdk/pubkey/montcontext.h"

#include <algorithm>
#include <cstring>

namespace sarvik {

namespace montgomery {

int limbsFor(const mp_int *a) {
    return (mp_int::bitCount(a) + 63) / 64;
}

void toLimbs(const mp_int *a, int n, uint64_t *out) {
    memset(out, 0, static_cast<size_t>(n) * sizeof(uint64_t));
    for (int i = 0; i < a->used; ++i) {
        const int bit = i * mp_int::kDigitBits, limb = bit / 64, shift = bit % 64;
        out[limb] |= static_cast<uint64_t>(a->digits[i]) << shift;
        if (shift > 64 - mp_int::kDigitBits && limb + 1 < n)
            out[limb + 1] |= static_cast<uint64_t>(a->digits[i]) >> (64 - shift);
    }
}

int fromLimbs(const uint64_t *in, int n, mp_int *a) {
    const int digits = (n * 64 + mp_int::kDigitBits - 1) / mp_int::kDigitBits;
    mp_int t(digits);
    if (!t.digits) return mp_int::kErrMem;
    for (int i = 0; i < digits; ++i) {
        const int bit = i * mp_int::kDigitBits, limb = bit / 64, shift = bit % 64;
        uint64_t v = in[limb] >> shift;
        if (shift > 64 - mp_int::kDigitBits && limb + 1 < n) v |= in[limb + 1] << (64 - shift);
        t.digits[i] = static_cast<uint32_t>(v & mp_int::kDigitMask);
    }
    t.used = digits;
    mp_int::trimUsed(&t);
    mp_int::exchange(&t, a);
    return mp_int::kOk;
}

void toBigEndian(const uint64_t *in, int n, uint8_t *out, uint32_t k) {
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t limb = i / 8;
        const uint64_t word = limb < static_cast<uint32_t>(n) ? in[limb] : 0;
        out[k - 1 - i] = static_cast<uint8_t>(word >> (8 * (i % 8)));
    }
}

int windowBits(int exponentBits) {
    if (exponentBits <= 7) return 2;
    if (exponentBits <= 36) return 3;
    if (exponentBits <= 140) return 4;
    if (exponentBits <= 450) return 5;
    if (exponentBits <= 1303) return 6;
    if (exponentBits <= 3529) return 7;
    return 8;
}

} // namespace montgomery

namespace {

typedef unsigned __int128 uint128;

MontEngine *newMontEngine(const uint64_t *p, int n, const MontEngine *partner) {
    MontEngine *e = newMontEngineIfmaRows(p, n);
    if (!e) e = newMontEngineIfma(p, n);
    // Beside a MULX engine of 16 limbs (RSA-2048's other half), the vector units take this one.
    if (!e && partner && partner->form() == MontEngine::kFormMulx && partner->words() == 16 && n == 16)
        e = newMontEngineAvx2(p, n);
    if (!e) e = newMontEngineMulx(p, n);
    return e ? e : newMontEnginePortable(p, n);
}

// Bits [pos, pos + w) of an exponent in 64-bit limbs (at least one past them); positions are
// public, the value is only used in masks.
uint32_t windowAt(const uint64_t *limbs, int pos, int w) {
    const int limb = pos / 64, shift = pos % 64;
    uint64_t v = limbs[limb] >> shift;
    if (shift + w > 64) v |= limbs[limb + 1] << (64 - shift);
    return static_cast<uint32_t>(v & ((uint64_t(1) << w) - 1));
}

// 2^bits mod m as n limbs, loaded into the engine's layout.
int loadPowerOfTwo(int bits, const mp_int &m, int n, MontEngine &engine, uint64_t *limbs, uint64_t *out) {
    mp_int t;
    int rc = mp_int::setPowerOfTwo(&t, bits);
    if (rc == mp_int::kOk) rc = mp_int::mod(&t, &m, &t);
    if (rc != mp_int::kOk) return rc;
    montgomery::toLimbs(&t, n, limbs);
    engine.load(limbs, out);
    return mp_int::kOk;
}

} // namespace

int MontContext::init(const mp_int &m, int wideLimbs, const MontContext *partner) {
    m_engine.reset();
    if (m.sign || !mp_int::isOdd(&m) || mp_int::compareDigit(&m, 1) <= 0) return mp_int::kErrVal;
    m_n = montgomery::limbsFor(&m);
    m_wide = wideLimbs > m_n ? wideLimbs : m_n;
    m_modulus.reset(new (std::nothrow) montgomery::SecureWords(m_n));
    if (!m_modulus || !m_modulus->get() || mp_int::copyValue(&m, &m_value) != mp_int::kOk) return mp_int::kErrMem;
    uint64_t *p = m_modulus->get();
    montgomery::toLimbs(&m, m_n, p);
    m_rho = montgomery::negInverse(p[0]);
    std::unique_ptr<MontEngine> engine(newMontEngine(p, m_n, partner ? partner->m_engine.get() : nullptr));
    if (!engine) return mp_int::kErrMem;
    const int words = (engine->words() + 7) & ~7;
    const int scratch = words > m_wide + 2 ? words : m_wide + 2;
    m_residues.reset(new (std::nothrow) montgomery::SecureWords(3 * static_cast<int64_t>(words) + scratch));
    if (!m_residues || !m_residues->get()) return mp_int::kErrMem;
    m_rr = m_residues->get();
    m_one = m_rr + words;
    m_wideConst = m_one + words;
    m_scratch = m_wideConst + words;
    memset(m_scratch, 0, static_cast<size_t>(m_n) * sizeof(uint64_t));
    m_scratch[0] = 1;
    engine->load(m_scratch, m_one);
    const int steps = m_wide - m_n + 1;
    int rc = loadPowerOfTwo(2 * engine->rBits(), m, m_n, *engine, m_scratch, m_rr);
    // The constant of reduceWide costs a long division: only contexts that reduce wide numbers.
    if (rc == mp_int::kOk && wideLimbs > 0)
        rc = loadPowerOfTwo(64 * steps + 2 * engine->rBits(), m, m_n, *engine, m_scratch, m_wideConst);
    if (rc == mp_int::kOk) m_engine = std::move(engine);
    return rc;
}

void MontContext::toMont(const uint64_t *x, uint64_t *out) {
    m_engine->load(x, out);
    m_engine->mul(out, m_rr, out);
}

void MontContext::fromMont(const uint64_t *in, uint64_t *out) {
    // The product by a plain 1 is at most the modulus; the subtraction makes it canonical.
    uint64_t *t = m_scratch;
    m_engine->mul(in, m_one, t);
    m_engine->store(t, out);
    montgomery::subtractIfAtLeast(out, 0, modulus(), m_n, out);
}

void MontContext::mulPlain(const uint64_t *x, const uint64_t *a, uint64_t *out, uint64_t *work) {
    // x a / R is x v itself: one product where the engines that leave larger values take three.
    if (m_engine->reducesFully()) {
        m_engine->load(x, work);
        m_engine->mul(work, a, work);
        return m_engine->store(work, out);
    }
    toMont(x, work);
    m_engine->mul(work, a, work);
    fromMont(work, out);
}

int MontContext::toMontValue(const mp_int &v, uint64_t *out) {
    mp_int t;
    const int rc = mp_int::mod(&v, &m_value, &t);
    if (rc != mp_int::kOk) return rc;
    montgomery::toLimbs(&t, m_n, m_scratch);
    toMont(m_scratch, out);
    return mp_int::kOk;
}

void MontContext::reduceWide(const uint64_t *x, uint64_t *out) {
    // s = wide - n + 1 word steps of Montgomery reduction leave x / 2^(64 s) + (a multiple below
    // 2^(64 s)) of p, below 2^(64 (n - 1)) + p <= 2p: one masked subtraction brings it below p.
    // The product with 2^(64 s) R^2 then gives x R.
    const uint64_t *p = modulus();
    uint64_t *t = m_scratch;
    const int steps = m_wide - m_n + 1;
    memcpy(t, x, static_cast<size_t>(m_wide) * sizeof(uint64_t));
    t[m_wide] = t[m_wide + 1] = 0;
    for (int i = 0; i < steps; ++i) {
        const uint64_t u = t[i] * m_rho;
        uint128 c = 0;
        for (int j = 0; j < m_n; ++j) {
            c += static_cast<uint128>(u) * p[j] + t[i + j];
            t[i + j] = static_cast<uint64_t>(c);
            c >>= 64;
        }
        for (int j = i + m_n; j < m_wide + 2; ++j) {
            c += t[j];
            t[j] = static_cast<uint64_t>(c);
            c >>= 64;
        }
    }
    montgomery::subtractIfAtLeast(t + steps, t[m_wide + 1], p, m_n, t + steps);
    m_engine->load(t + steps, out);
    m_engine->mul(out, m_wideConst, out);
}

int MontContext::exptMod(const uint64_t *base, const mp_int &x, uint64_t *out) {
    return exptModPair(base, x, out, nullptr, nullptr, x, nullptr);
}

int MontContext::exptModPair(const uint64_t *base, const mp_int &x, uint64_t *out, MontContext *other,
                             const uint64_t *base2, const mp_int &x2, uint64_t *out2) {
    // With two, the shorter exponent starts with zero windows, whose table entry is one.
    const int bits = mp_int::bitCount(&x) > mp_int::bitCount(&x2) ? mp_int::bitCount(&x) : mp_int::bitCount(&x2);
    const int exponentBits = bits > 0 ? bits : 1;
    // Every table read touches all the entries, so the width stops at 5.
    const int w = std::min(montgomery::windowBits(exponentBits), 5);
    const int entries = 1 << w;
    const int count = other ? 2 : 1;
    MontContext *ctx[2] = {this, other};
    const uint64_t *bases[2] = {base, base2};
    const mp_int *exps[2] = {&x, &x2};
    uint64_t *outs[2] = {out, out2};
    montgomery::SecureWords *tables[2] = {nullptr, nullptr}, *sels[2] = {nullptr, nullptr};
    std::unique_ptr<montgomery::SecureWords> owned[4];
    // The exponents in limbs, with a spare one for windows that cross the top.
    const int expLimbs = exponentBits / 64 + 2;
    montgomery::SecureWords expWords(2 * static_cast<int64_t>(expLimbs));
    if (!expWords.get()) return mp_int::kErrMem;
    const uint64_t *expAt[2] = {expWords.get(), expWords.get() + expLimbs};
    for (int c = 0; c < count; ++c)
        montgomery::toLimbs(exps[c], expLimbs, expWords.get() + c * expLimbs);
    for (int c = 0; c < count; ++c) {
        const int words = ctx[c]->m_engine->words();
        owned[2 * c].reset(new (std::nothrow) montgomery::SecureWords(static_cast<int64_t>(entries) * words));
        owned[2 * c + 1].reset(new (std::nothrow) montgomery::SecureWords(words));
        if (!owned[2 * c] || !owned[2 * c]->get() || !owned[2 * c + 1] || !owned[2 * c + 1]->get())
            return mp_int::kErrMem;
        tables[c] = owned[2 * c].get();
        sels[c] = owned[2 * c + 1].get();
    }
    // out[c] = a[c] b[c], both at once when the engines can; squares by the engines' own squaring.
    // Loose products take and leave values that only the last product brings back to range.
    auto products = [&](uint64_t *const a[2], uint64_t *const b[2], uint64_t *const o[2], bool loose) {
        if (count == 2 && m_engine->mulPair(a[0], b[0], o[0], *other->m_engine, a[1], b[1], o[1], loose)) return;
        for (int c = 0; c < count; ++c) {
            MontEngine &e = *ctx[c]->m_engine;
            if (a[c] == b[c])
                loose ? e.sqrLoose(a[c], o[c]) : e.sqr(a[c], o[c]);
            else
                loose ? e.mulLoose(a[c], b[c], o[c]) : e.mul(a[c], b[c], o[c]);
        }
    };
    // table[k] = base^k; table[0] is one in Montgomery form, R mod p.
    for (int c = 0; c < count; ++c) {
        const int words = ctx[c]->m_engine->words();
        uint64_t *t = tables[c]->get();
        ctx[c]->m_engine->mul(ctx[c]->m_one, ctx[c]->m_rr, t);
        memcpy(t + words, bases[c], static_cast<size_t>(words) * sizeof(uint64_t));
    }
    // base^k as base^(k/2) base^(k - k/2): the even entries by the cheaper squaring.
    for (int k = 2; k < entries; ++k) {
        uint64_t *low[2], *high[2], *next[2];
        for (int c = 0; c < count; ++c) {
            const size_t words = static_cast<size_t>(ctx[c]->m_engine->words());
            uint64_t *t = tables[c]->get();
            low[c] = t + (k / 2) * words;
            high[c] = t + (k - k / 2) * words;
            next[c] = t + k * words;
        }
        products(low, high, next, false);
    }
    const int windows = (exponentBits + w - 1) / w;
    uint64_t *sel[2];
    for (int c = 0; c < count; ++c) {
        ctx[c]->m_engine->select(tables[c]->get(), entries, windowAt(expAt[c], (windows - 1) * w, w), outs[c]);
        sel[c] = sels[c]->get();
    }
    for (int i = windows - 2; i >= 0; --i) {
        for (int s = 0; s < w; ++s)
            products(outs, outs, outs, true);
        for (int c = 0; c < count; ++c)
            ctx[c]->m_engine->select(tables[c]->get(), entries, windowAt(expAt[c], i * w, w), sel[c]);
        // The table's entries came from mul: the last product by one brings the result to range.
        products(outs, sel, outs, i > 0);
    }
    return mp_int::kOk;
}

void MontContext::powerPublic(const uint64_t *x, const mp_int &e, uint64_t *y, uint64_t *work) {
    uint64_t *a = work, *b = work + words();
    toMont(x, a);
    const int bits = mp_int::bitCount(&e);
    if (!m_engine->reducesFully() || !mp_int::isOdd(&e) || bits < 2) {
        exptModPublic(a, e, b);
        return fromMont(b, y);
    }
    // The last product takes x itself rather than x R, which leaves Montgomery form: one product
    // fewer than exptModPublic and fromMont.
    memmove(b, a, static_cast<size_t>(m_engine->words()) * sizeof(uint64_t));
    for (int bit = bits - 2; bit >= 1; --bit) {
        m_engine->sqr(b, b);
        if ((mp_int::digitAt(&e, bit / mp_int::kDigitBits) >> (bit % mp_int::kDigitBits)) & 1) m_engine->mul(b, a, b);
    }
    m_engine->sqr(b, b);
    m_engine->load(x, a);
    m_engine->mul(b, a, b);
    m_engine->store(b, y);
}

void MontContext::exptModPublic(const uint64_t *base, const mp_int &x, uint64_t *out) {
    const int words = m_engine->words();
    memmove(out, base, static_cast<size_t>(words) * sizeof(uint64_t));
    for (int bit = mp_int::bitCount(&x) - 2; bit >= 0; --bit) {
        m_engine->sqr(out, out);
        if ((mp_int::digitAt(&x, bit / mp_int::kDigitBits) >> (bit % mp_int::kDigitBits)) & 1)
            m_engine->mul(out, base, out);
    }
}

} // namespace sarvik
