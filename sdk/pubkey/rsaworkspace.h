// RsaWorkspace: what the operations of one RSA key reuse from one call to the next: Montgomery
// contexts for n, p and q and one blinding pair (r^e, r^-1 mod n) that each private operation
// squares for the next, so a signature costs two half-size exponentiations and a handful of
// products. A workspace serves one caller at a time: RsaWorkspaceCache, held by the key, lends its
// workspace to one caller and leaves the others to build their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "sdk/pubkey/montcontext.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

class RsaWorkspace {
public:
    RsaWorkspace() {}
    RsaWorkspace(const RsaWorkspace &) = delete;
    RsaWorkspace &operator=(const RsaWorkspace &) = delete;

    // The public part: an odd n > 1 and an e > 0. kOk, kErrVal or kErrMem.
    [[nodiscard]] int initPublic(const mp_int &n, const mp_int &e);
    // The private part, after initPublic: odd primes p and q with n = p q (else kErrVal) and
    // qInv = q^-1 mod p; then the blinding pair from r in [2, n), from the secure generator
    // (kErrVal when r has no inverse, which means a factor of n was drawn).
    [[nodiscard]] int initPrivate(const mp_int &p, const mp_int &q, const mp_int &qInv);
    [[nodiscard]] int setBlinding(const mp_int &r);
    // Whether it was built for these values (the private ones when p is given).
    bool isFor(const mp_int &n, const mp_int &e, const mp_int *p, const mp_int *q, const mp_int *qInv) const;

    int limbs() const { return m_n.limbs(); } // of n; operands are that many 64-bit limbs
    // y = x^e mod n for x < n, in variable time (public values only). kOk or kErrMem.
    [[nodiscard]] int publicOp(const uint64_t *x, uint64_t *y);
    // y = x^d mod n for x < n with d given as dP and dQ: x blinded by r^e, the CRT halves
    // recombined (Garner), the result unblinded, then the blinding pair squared. No branch or
    // address depends on x, dP, dQ, p, q, qInv or the blinding; the caller checks the result with
    // publicOp. kOk or kErrMem.
    [[nodiscard]] int blindedCrt(const uint64_t *x, const mp_int &dP, const mp_int &dQ, uint64_t *y);

private:
    // y (the limbs of p and q together, below n) = the number that is x^ep mod p and x^eq mod q,
    // for x of n's limbs below n; the same instructions and memory whatever the values. scratch
    // holds crtScratchWords() words of the caller's one secure block, at a residue's alignment.
    [[nodiscard]] int crtPower(const uint64_t *x, const mp_int &ep, const mp_int &eq, uint64_t *y, uint64_t *scratch);
    int64_t crtScratchWords() const;

    MontContext m_n, m_p, m_q;
    mp_int m_e, m_qInv;
    bool m_private = false;
    // Residues: r^e and r^-1 mod n, and qInv mod p, each in Montgomery form.
    std::unique_ptr<montgomery::SecureWords> m_residues;
    uint64_t *m_blind = nullptr, *m_unblind = nullptr, *m_qInvMont = nullptr;
};

class RsaWorkspaceCache {
public:
    RsaWorkspaceCache() {}
    // A copied key builds its own workspace.
    RsaWorkspaceCache(const RsaWorkspaceCache &) {}
    RsaWorkspaceCache &operator=(const RsaWorkspaceCache &other);

    // The idle workspace (null when there is none or another caller has it).
    std::unique_ptr<RsaWorkspace> take();
    // Keeps ws for the next caller unless one is kept already.
    void giveBack(std::unique_ptr<RsaWorkspace> ws);
    void clear();

private:
    std::mutex m_lock;
    std::unique_ptr<RsaWorkspace> m_idle;
};

} // namespace sarvik
