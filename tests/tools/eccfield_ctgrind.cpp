// Run under valgrind's memcheck by the fixed-size field tests: for P-384 and P-521, two field
// elements and then a scalar are marked undefined, so any branch or memory address that depends on
// them is reported as a use of an uninitialised value. Covers the fields' constant-time members
// (products, sums, differences, halves, the zero test, the one form, the safegcd inverse) and the
// shared point code a secret scalar meets: k P by signed windows, the affine result. Only results,
// once computed, are marked defined again to be checked: the field identities, and k G against the
// variable-time path of verification given the same k as a public value. Exits 0 when they hold.
#include <cstdio>
#include <cstring>

#include "sdk/pubkey/eccpoint.h"
#include "sdk/pubkey/p384field.h"
#include "sdk/pubkey/p521field.h"
#include "tests/tools/ctgrind.h"

using namespace sarvik;
using ctgrind::published;
using ctgrind::secret;

namespace {

// The generators (FIPS 186-4 D.1.2.4 and D.1.2.5), big-endian.
const char kP384Gx[] =
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7";
const char kP384Gy[] =
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f";
const char kP521Gx[] =
    "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8"
    "de3348b3c1856a429bf97e7e31c2e5bd66";
const char kP521Gy[] =
    "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad07"
    "61353c7086a272c24088be94769fd16650";

void fromHex(const char *hex, uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        std::sscanf(hex + 2 * i, "%2x", &v);
        out[i] = static_cast<uint8_t>(v);
    }
}

template <class F> bool same(const typename F::Elem &a, const typename F::Elem &b) {
    uint8_t x[F::kBytes], y[F::kBytes];
    F::toBytes(x, a);
    F::toBytes(y, b);
    published(x, sizeof(x));
    published(y, sizeof(y));
    return std::memcmp(x, y, sizeof(x)) == 0;
}

// The field identities on two secret elements: (a b)^2 (a b)^-2 = 1, (a + b) - b = a, 2 (a / 2) = a,
// and the zero test of a - a and of a b.
template <class F> bool fieldHolds(const char *xHex, const char *yHex) {
    using Elem = typename F::Elem;
    uint8_t xb[F::kBytes], yb[F::kBytes];
    fromHex(xHex, xb, sizeof(xb));
    fromHex(yHex, yb, sizeof(yb));
    Elem a, b, product, square, inverse, one, sum, back, halfA, twice, diff;
    F::fromBytes(a, xb);
    F::fromBytes(b, yb);
    secret(&a, sizeof(a));
    secret(&b, sizeof(b));
    F::mul(product, a, b);
    F::sqr(square, product);
    F::inverse(inverse, square);
    F::mul(one, inverse, square);
    F::add(sum, a, b);
    F::sub(back, sum, b);
    F::half(halfA, a);
    F::add(twice, halfA, halfA);
    F::sub(diff, back, a);
    uint64_t zero = F::isZero(diff), nonZero = F::isZero(product);
    published(&zero, sizeof(zero));
    published(&nonZero, sizeof(nonZero));
    return same<F>(one, F::kOne) && same<F>(back, a) && same<F>(twice, a) && zero == 1 && nonZero == 0;
}

// k G with k secret by the constant-time k P, against u1 G + 0 G by the variable-time path with u1 = k
// public.
template <class F, int Bits> bool mulHolds(const char *gx, const char *gy) {
    using Jac = EccJacobian<F>;
    using Aff = EccAffine<F>;
    uint8_t xb[F::kBytes], yb[F::kBytes];
    fromHex(gx, xb, sizeof(xb));
    fromHex(gy, yb, sizeof(yb));
    Jac G;
    F::fromBytes(G.X, xb);
    F::fromBytes(G.Y, yb);
    G.Z = F::kOne;
    uint8_t k[F::kBytes + 2] = {0}, zero[F::kBytes + 2] = {0};
    for (int i = 0; i < Bits / 8; ++i)
        k[i] = static_cast<uint8_t>(0x5b ^ (29 * i));
    uint8_t kSecret[sizeof(k)];
    std::memcpy(kSecret, k, sizeof(k));
    secret(kSecret, sizeof(kSecret));
    Jac ct, vt;
    Aff ctAffine, vtAffine;
    eccpoint::mulCt<F, Bits>(kSecret, G, ct);
    uint64_t finite = eccpoint::toAffine<F>(ct, ctAffine);
    published(&finite, sizeof(finite));
    Aff oddG[1];
    eccpoint::toAffine<F>(G, oddG[0]);
    eccpoint::mulAddVartime<F, Bits, 2>(oddG, k, G, zero, vt);
    eccpoint::toAffine<F>(vt, vtAffine);
    return finite == 1 && same<F>(ctAffine.x, vtAffine.x) && same<F>(ctAffine.y, vtAffine.y);
}

} // namespace

int main() {
    const bool p384Field = fieldHolds<P384Field>("c64dca182530bb1d6d132cded6237b2ed91e3f721fcb1971"
                                                 "174494d6493c9d5c3460be31201e69fedaa0eee8b9997f5c",
                                                 "112999fdafe593253cd654af4dfad71427a0aeb3fee9232f"
                                                 "8af2211f9ee491c5b10becb5563bfc1e6f93427ecbc8fe29");
    const bool p521Field = fieldHolds<P521Field>("01e5cd8e46dc8ed4b7c2764d2a5a4d767706f85d8690024ad6bda3401be9c8cbcc"
                                                 "c935f6cd1f61226ae15338ae1a34004d33ba0d246ac04c81b1baf23e3bf9eef5f7",
                                                 "012b4934af87f5520b69b94b0d982e85bb55b672a872637acd7466fcb60e0e8ff1"
                                                 "8463b0e4b2ba29703474f064ac68f700f5b02b3dc666f45bdeaa2ccaedcd2b5157");
    const bool p384Mul = mulHolds<P384Field, 384>(kP384Gx, kP384Gy);
    const bool p521Mul = mulHolds<P521Field, 521>(kP521Gx, kP521Gy);
    std::printf("fields %d %d products %d %d\n", p384Field ? 1 : 0, p521Field ? 1 : 0, p384Mul ? 1 : 0,
                p521Mul ? 1 : 0);
    return p384Field && p521Field && p384Mul && p521Mul ? 0 : 1;
}
