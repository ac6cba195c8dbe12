// Modular exponentiation and Montgomery reduction on arbitrary input. The first byte picks the
// modulus's form (odd, even, one digit, 2^k - d with a one-digit d, with a d of at most half the
// bits, with half the digits 2^28 - 1 but d about as large as the modulus, 1 and 2), the next two
// its size and the exponent's, the rest supplies the bits. exptMod must agree with Barrett's
// sliding window, and both Montgomery reductions of any x (above n R and negative included) with
// each other and with x R^-1 mod n.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "sdk/pubkey/mpint.h"

using namespace sarvik;

namespace {

// Hands out the input's bytes, then zeros.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint8_t next() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    void load(mp_int *a, int n) {
        uint8_t buf[1200];
        for (int i = 0; i < n; ++i)
            buf[i] = next();
        check(mp_int::loadBigEndian(a, buf, n));
    }

private:
    const uint8_t *m_data;
    size_t m_size, m_pos = 0;
};

void makeModulus(int form, int digits, Bytes &in, mp_int *p) {
    mp_int d;
    switch (form) {
    case 0: // odd or even, of no special form
    case 1:
        in.load(p, 4 * digits);
        if (mp_int::isZero(p)) mp_int::setDigit(p, 3);
        p->digits[0] = (p->digits[0] & ~1u) | (form == 0 ? 1u : 0u);
        if (mp_int::isZero(p)) mp_int::setDigit(p, 2);
        return;
    case 2: // one digit
        mp_int::setDigit(p, (static_cast<uint32_t>(in.next()) << 16 | in.next() << 8 | in.next()) + 1);
        return;
    case 3: // 2^k - d, d one digit
    case 4: // 2^k - d, d of at most k / 2 bits
        in.load(&d, form == 3 ? 3 : 2 * digits);
        check(mp_int::setPowerOfTwo(p, 28 * digits + 28 + (in.next() & 7)) == mp_int::kOk);
        check(mp_int::sub(p, &d, p) == mp_int::kOk);
        return;
    case 5: { // half the digits 2^28 - 1, d as large as p
        in.load(p, 4 * digits + 8);
        const int used = p->used < 2 ? 2 : p->used;
        check(mp_int::growDigits(p, used));
        p->used = used;
        for (int i = 1; i <= used / 2; ++i)
            p->digits[i] = mp_int::kDigitMask;
        p->digits[used - 1] = 1u << 27;
        mp_int::trimUsed(p);
        return;
    }
    default:
        mp_int::setDigit(p, 1 + (in.next() & 1));
    }
}

void checkMontgomery(const mp_int *n, Bytes &in) {
    uint32_t rho = 0;
    check(mp_int::montgomeryRho(n, &rho) == mp_int::kOk);
    mp_int x, a, b, r, rInverse, want;
    in.load(&x, 1 + in.next() % (12 * n->used + 8));
    x.sign = x.used && (in.next() & 1) ? 1 : 0;
    check(mp_int::copyValue(&x, &a) == mp_int::kOk && mp_int::copyValue(&x, &b) == mp_int::kOk);
    check(mp_int::montgomeryReduce(&a, n, rho) == mp_int::kOk);
    check(mp_int::montgomeryReduceComba(&b, n, rho) == mp_int::kOk);
    check(mp_int::compare(&a, &b) == 0);
    check(mp_int::setPowerOfTwo(&r, 28 * n->used) == mp_int::kOk);
    check(mp_int::invMod(&r, n, &rInverse) == mp_int::kOk);
    check(mp_int::mulMod(&x, &rInverse, n, &want) == mp_int::kOk);
    check(mp_int::compare(&a, &want) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes in(data, size);
    const int form = in.next() % 7;
    const int digits = 1 + in.next() % 40;
    const int exponentBytes = in.next() % 80;
    mp_int p, g, x, y, barrett;
    makeModulus(form, digits, in, &p);
    in.load(&g, 4 * digits + 4);
    g.sign = g.used && (in.next() & 1) ? 1 : 0;
    in.load(&x, exponentBytes);
    const int rc = mp_int::exptMod(&g, &x, &p, &y);
    check(rc == mp_int::exptModWindow(&g, &x, &p, &barrett, 0));
    check(rc != mp_int::kOk || mp_int::compare(&y, &barrett) == 0);
    if (mp_int::isOdd(&p)) checkMontgomery(&p, in);
    return 0;
}
