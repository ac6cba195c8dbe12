// RsaWorkspace's set-up, the public operation and the blinded CRT private operation; the cache
// that keeps one workspace per key.
#include "sdk/pubkey/rsaworkspace.h"

#include "sdk/core/consttime.h"

#include <cstring>

namespace sarvik {

namespace {

typedef unsigned __int128 uint128;

// out = a - b mod p for a and b below p (n limbs each); out may be a or b.
void subModLimbs(const uint64_t *a, const uint64_t *b, const uint64_t *p, int n, uint64_t *out) {
    uint64_t borrow = 0;
    for (int j = 0; j < n; ++j) {
        const uint128 d = static_cast<uint128>(a[j]) - b[j] - borrow;
        out[j] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    const uint64_t mask = valueBarrier(0 - borrow);
    uint128 carry = 0;
    for (int j = 0; j < n; ++j) {
        carry += static_cast<uint128>(out[j]) + (p[j] & mask);
        out[j] = static_cast<uint64_t>(carry);
        carry >>= 64;
    }
}

// out (an + bn limbs) = a b.
void mulPlainLimbs(const uint64_t *a, int an, const uint64_t *b, int bn, uint64_t *out) {
    memset(out, 0, static_cast<size_t>(an + bn) * sizeof(uint64_t));
    for (int i = 0; i < an; ++i) {
        uint128 c = 0;
        for (int j = 0; j < bn; ++j) {
            c += static_cast<uint128>(a[i]) * b[j] + out[i + j];
            out[i + j] = static_cast<uint64_t>(c);
            c >>= 64;
        }
        out[i + bn] = static_cast<uint64_t>(c);
    }
}

// a (n limbs) += b (bn <= n limbs); the sum must fit.
void addPlainLimbs(uint64_t *a, int n, const uint64_t *b, int bn) {
    uint128 c = 0;
    for (int j = 0; j < n; ++j) {
        c += static_cast<uint128>(a[j]) + (j < bn ? b[j] : 0);
        a[j] = static_cast<uint64_t>(c);
        c >>= 64;
    }
}

} // namespace

int RsaWorkspace::initPublic(const mp_int &n, const mp_int &e) {
    m_private = false;
    if (e.sign || mp_int::isZero(&e)) return mp_int::kErrVal;
    const int rc = m_n.init(n, 0);
    return rc == mp_int::kOk ? mp_int::copyValue(&e, &m_e) : rc;
}

int RsaWorkspace::initPrivate(const mp_int &p, const mp_int &q, const mp_int &qInv) {
    m_private = false;
    m_residues.reset();
    mp_int pq;
    // With n = p q, Garner's recombination stays below n and fits its limbs.
    int rc = mp_int::mul(&p, &q, &pq);
    if (rc != mp_int::kOk) return rc;
    if (mp_int::compare(&pq, &m_n.value()) != 0) return mp_int::kErrVal;
    const int nl = m_n.limbs();
    if ((rc = m_p.init(p, nl)) != mp_int::kOk || (rc = m_q.init(q, nl, &m_p)) != mp_int::kOk) return rc;
    const int wn = m_n.words();
    std::unique_ptr<montgomery::SecureWords> residues(
        new (std::nothrow) montgomery::SecureWords(2 * static_cast<int64_t>(wn) + m_p.words()));
    if (!residues || !residues->get()) return mp_int::kErrMem;
    m_blind = residues->get();
    m_unblind = m_blind + wn;
    m_qInvMont = m_unblind + wn;
    if ((rc = mp_int::copyValue(&qInv, &m_qInv)) != mp_int::kOk ||
        (rc = m_p.toMontValue(qInv, m_qInvMont)) != mp_int::kOk)
        return rc;
    m_residues = std::move(residues);
    return mp_int::kOk;
}

int RsaWorkspace::setBlinding(const mp_int &r) {
    m_private = false;
    if (!m_residues) return mp_int::kErrVal;
    const int nl = m_n.limbs(), wn = m_n.words();
    // r^-1 mod n as r^(p-2) mod p and r^(q-2) mod q recombined (Fermat): two exponentiations of
    // half size cost a fraction of a binary inversion modulo n, and run in constant time.
    mp_int pe, qe;
    int rc = mp_int::subDigit(&m_p.value(), 2, &pe);
    if (rc == mp_int::kOk) rc = mp_int::subDigit(&m_q.value(), 2, &qe);
    if (rc != mp_int::kOk) return rc;
    montgomery::SecureWords work(2 * static_cast<int64_t>(wn) + nl + m_p.limbs() + m_q.limbs() + crtScratchWords());
    if (!work.get()) return mp_int::kErrMem;
    // The residues and the scratch space first, so that each keeps the engine's alignment.
    uint64_t *rMont = work.get(), *t = rMont + wn, *scratch = t + wn, *rl = scratch + crtScratchWords(), *inv = rl + nl;
    if ((rc = m_n.toMontValue(r, m_blind)) != mp_int::kOk) return rc;
    m_n.fromMont(m_blind, rl);
    if ((rc = crtPower(rl, pe, qe, inv, scratch)) != mp_int::kOk) return rc;
    m_n.toMont(inv, m_unblind);
    // r r^-1 is 1 unless a CRT value is faulty (the result check of each operation then reports
    // it) or r shares a factor with n: the inverse is then taken modulo n itself, which fails for
    // the latter, meaning a factor of n was drawn.
    m_n.mul(m_blind, m_unblind, t);
    m_n.fromMont(t, rl);
    uint64_t notOne = rl[0] ^ 1;
    for (int j = 1; j < nl; ++j)
        notOne |= rl[j];
    if (notOne != 0) {
        mp_int rInv;
        if ((rc = mp_int::invMod(&r, &m_n.value(), &rInv)) != mp_int::kOk ||
            (rc = m_n.toMontValue(rInv, m_unblind)) != mp_int::kOk)
            return rc;
    }
    memcpy(rMont, m_blind, static_cast<size_t>(wn) * sizeof(uint64_t));
    m_n.exptModPublic(rMont, m_e, m_blind);
    m_private = true;
    return mp_int::kOk;
}

bool RsaWorkspace::isFor(const mp_int &n, const mp_int &e, const mp_int *p, const mp_int *q, const mp_int *qInv) const {
    if (!m_n.isFor(n) || mp_int::compare(&m_e, &e) != 0) return false;
    if (!p) return true;
    return m_private && q && qInv && m_p.isFor(*p) && m_q.isFor(*q) && mp_int::compare(&m_qInv, qInv) == 0;
}

int RsaWorkspace::publicOp(const uint64_t *x, uint64_t *y) {
    const int wn = m_n.words();
    montgomery::SecureWords work(2 * static_cast<int64_t>(wn));
    if (!work.get()) return mp_int::kErrMem;
    m_n.powerPublic(x, m_e, y, work.get());
    return mp_int::kOk;
}

int RsaWorkspace::blindedCrt(const uint64_t *x, const mp_int &dP, const mp_int &dQ, uint64_t *y) {
    if (!m_private) return mp_int::kErrVal;
    const int nl = m_n.limbs(), wn = m_n.words();
    montgomery::SecureWords work(static_cast<int64_t>(wn) + nl + m_p.limbs() + m_q.limbs() + crtScratchWords());
    if (!work.get()) return mp_int::kErrMem;
    uint64_t *rn = work.get(), *scratch = rn + wn, *xb = scratch + crtScratchWords(), *prod = xb + nl;
    // x r^e mod n, then its residues modulo p and q, each raised to its half of d.
    m_n.mulPlain(x, m_blind, xb, rn);
    const int rc = crtPower(xb, dP, dQ, prod, scratch);
    if (rc != mp_int::kOk) return rc;
    // Unblinded by r^-1; the pair squared for the next call.
    m_n.mulPlain(prod, m_unblind, y, rn);
    m_n.sqr(m_blind, m_blind);
    m_n.sqr(m_unblind, m_unblind);
    return mp_int::kOk;
}

int64_t RsaWorkspace::crtScratchWords() const {
    // Rounded up like a residue, so that what follows the scratch space keeps the alignment too.
    return (static_cast<int64_t>(m_p.words()) + m_q.words() + m_n.limbs() + 2 * m_p.limbs() + 7) & ~int64_t(7);
}

int RsaWorkspace::crtPower(const uint64_t *x, const mp_int &ep, const mp_int &eq, uint64_t *y, uint64_t *scratch) {
    const int nl = m_n.limbs(), pl = m_p.limbs(), ql = m_q.limbs();
    uint64_t *rp = scratch, *rq = rp + m_p.words(), *m2 = rq + m_q.words(), *m1 = m2 + nl, *h = m1 + pl;
    m_p.reduceWide(x, rp);
    m_q.reduceWide(x, rq);
    const int rc = m_p.exptModPair(rp, ep, rp, &m_q, rq, eq, rq);
    if (rc != mp_int::kOk) return rc;
    m_p.fromMont(rp, m1);
    m_q.fromMont(rq, m2); // m2 keeps nl limbs, zero above q's
    // h = (m1 - m2) qInv mod p; y = m2 + h q < n.
    m_p.reduceWide(m2, rp);
    m_p.fromMont(rp, h);
    subModLimbs(m1, h, m_p.modulus(), pl, h);
    m_p.mulPlain(h, m_qInvMont, h, rp);
    mulPlainLimbs(h, pl, m_q.modulus(), ql, y);
    addPlainLimbs(y, pl + ql, m2, ql);
    return mp_int::kOk;
}

RsaWorkspaceCache &RsaWorkspaceCache::operator=(const RsaWorkspaceCache &other) {
    if (this != &other) clear();
    return *this;
}

std::unique_ptr<RsaWorkspace> RsaWorkspaceCache::take() {
    std::lock_guard<std::mutex> hold(m_lock);
    return std::move(m_idle);
}

void RsaWorkspaceCache::giveBack(std::unique_ptr<RsaWorkspace> ws) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_idle) m_idle = std::move(ws);
}

void RsaWorkspaceCache::clear() {
    std::unique_ptr<RsaWorkspace> old;
    std::lock_guard<std::mutex> hold(m_lock);
    old = std::move(m_idle);
}

} // namespace sarvik
