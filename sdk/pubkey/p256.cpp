#include "sdk/pubkey/p256.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/p256field.h"
#include "sdk/pubkey/p256lanes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Named, so a unity build may put this file beside the generic curve code.
namespace sarvik {
namespace p256curve {
namespace {

using u64 = uint64_t;

// ---- points: the point code of eccpoint.h over P-256's field ----

using F = P256Field;
using Jac = P256Jacobian;
using Aff = EccAffine<F>;
using eccpoint::addCt;
using eccpoint::addVartime;
using eccpoint::indexEqual;
using eccpoint::negateIf;
using eccpoint::pointDouble;
using eccpoint::toAffineBatch;
static_assert(sizeof(Aff) == 2 * sizeof(Fe), "a table of entries is read as x, y, x, y, ...");

// ---- k G: the generator table ----

// Six-bit windows: each k G reads every row whole, and rows half as long as seven-bit ones' take
// less time to read than the one more step of sums the six more windows cost the lanes (88 KB).
constexpr int kBaseWidth = kP256BaseWidth;
constexpr int kBaseWindows = kP256BaseWindows;
constexpr int kBaseRow = kP256BaseRow;

// Row i holds e 2^(6 i) G, affine, for e = 1 to 32.
class BaseTable {
public:
    bool build() {
        entries = new (std::nothrow) Aff[kBaseWindows * kBaseRow];
        if (!entries) return false;
        Jac base{kGx, kGy, F::kOne};
        Jac row[kBaseRow];
        for (int i = 0; i < kBaseWindows; ++i) {
            row[0] = base;
            pointDouble(row[1], base);
            for (int e = 2; e < kBaseRow; ++e)
                addVartime(row[e], row[e - 1], base.X, base.Y, &base.Z);
            toAffineBatch(row, kBaseRow, entries + kBaseRow * i);
            pointDouble(base, row[kBaseRow - 1]); // 2^6 base
        }
        // The odd multiples, a batch to an inversion.
        Jac odd[eccpoint::kMaxBatch], twice, next{kGx, kGy, F::kOne};
        pointDouble(twice, next);
        for (int start = 0; start < kOddG; start += eccpoint::kMaxBatch) {
            for (Jac &P : odd) {
                P = next;
                addVartime(next, next, twice.X, twice.Y, &twice.Z);
            }
            toAffineBatch(odd, eccpoint::kMaxBatch, oddG + start, F::inverseVartime);
        }
        return true;
    }

    const Aff *row(int i) const { return entries + kBaseRow * i; }

    // (2 e + 1) G for e below kOddG, for the NAF of verification's u1.
    static constexpr int kNafWidthG = 12;
    static constexpr int kOddG = 1 << (kNafWidthG - 2);
    static_assert(kOddG % eccpoint::kMaxBatch == 0, "the odd multiples are made a batch at a time");
    Aff oddG[kOddG];

    static const Fe kGx, kGy;

private:
    Aff *entries = nullptr;
};

// The generator in Montgomery form.
const Fe BaseTable::kGx = {{0x79e730d418a9143c, 0x75ba95fc5fedb601, 0x79fb732b77622510, 0x18905f76a53755c6}};
const Fe BaseTable::kGy = {{0xddf25357ce95560a, 0x8b4ab8e4ba19e45c, 0xd2e88688dd21f325, 0x8571ff1825885d85}};

const BaseTable *baseTable() {
    static const BaseTable *table = [] {
        BaseTable *t = new (std::nothrow) BaseTable();
        if (t && !t->build()) {
            delete t;
            t = nullptr;
        }
        return t;
    }();
    return table;
}

// The same rows for the vector lanes, made on the first k G (verification does not need them); null
// where the CPU lacks the lanes or the memory is short.
const P256LaneTable *laneTable(const BaseTable &table) {
    static const P256LaneTable *lanes = p256LaneTableCreate(&table.row(0)->x);
    return lanes;
}

// The entry for a digit of 1 to count by reading the whole row (of k G's table, or of k P's
// multiples); zero for digit 0. By vector registers where the CPU has them.

#if defined(__x86_64__)
__attribute__((target("avx2"))) void selectRowAvx2(const Aff *row, int count, unsigned digit, Aff &out) {
    const __m256i want = _mm256_set1_epi32(static_cast<int>(digit)), one = _mm256_set1_epi32(1);
    __m256i index = one, x = _mm256_setzero_si256(), y = _mm256_setzero_si256();
    for (int e = 0; e < count; ++e) {
        const __m256i m = _mm256_cmpeq_epi32(index, want);
        x = _mm256_or_si256(x, _mm256_and_si256(m, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row[e].x.v))));
        y = _mm256_or_si256(y, _mm256_and_si256(m, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row[e].y.v))));
        index = _mm256_add_epi32(index, one);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out.x.v), x);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out.y.v), y);
}

// An entry is one 512-bit register, loaded whole every time; the blend under the mask is a register
// operation whose time does not depend on the mask.
__attribute__((target("avx512f"))) void selectRowAvx512(const Aff *row, int count, unsigned digit, Aff &out) {
    const __m512i want = _mm512_set1_epi64(digit), one = _mm512_set1_epi64(1);
    __m512i index = one, acc = _mm512_setzero_si512();
    for (int e = 0; e < count; ++e) {
        const __m512i entry = _mm512_loadu_si512(&row[e]);
        acc = _mm512_mask_mov_epi64(acc, _mm512_cmpeq_epi64_mask(index, want), entry);
        index = _mm512_add_epi64(index, one);
    }
    _mm512_storeu_si512(&out, acc);
}

const bool kSelectAvx512 = cpuHas(CPU_AVX512);
const bool kSelectAvx2 = cpuHas(CPU_AVX2);

void selectRow(const Aff *row, int count, unsigned digit, Aff &out) {
    if (kSelectAvx512)
        selectRowAvx512(row, count, digit, out);
    else if (kSelectAvx2)
        selectRowAvx2(row, count, digit, out);
    else
        eccpoint::selectAffine<F>(row, count, digit, out);
}
#else
void selectRow(const Aff *row, int count, unsigned digit, Aff &out) {
    eccpoint::selectAffine<F>(row, count, digit, out);
}
#endif

// Window i's signed entry of k G's table into chosen; the result is 1 when the digit is 0 (the
// entry stands for infinity).
inline u64 baseEntry(const BaseTable &table, const uint8_t *le, int i, Aff &chosen) {
    unsigned digit, negative;
    eccpoint::boothWindow<kBaseWidth>(le, i, digit, negative);
    selectRow(table.row(i), kBaseRow, digit, chosen);
    negateIf<F>(chosen.y, negative);
    return indexEqual(0, digit);
}

#if defined(__x86_64__)
void mulBaseMulx(const BaseTable &table, const uint8_t *le, Jac &acc);
#endif

void mulBaseCt(const BaseTable &table, const uint8_t k[32], Jac &acc) {
    uint8_t le[kP256ScalarBytes];
    p256ScalarBytes(k, le);
#if defined(__x86_64__)
    if (__builtin_expect(kFeMulx, 1)) {
        mulBaseMulx(table, le, acc);
        secureWipe(le, sizeof(le));
        return;
    }
#endif
    Aff chosen;
    const auto entry = [&](int i) { return baseEntry(table, le, i, chosen); };
    // The first entry is the start, which saves one sum. No sum is a doubling, the last one
    // included: before the top window the sum is P G with |P| < 2^251 and the top entry is d 2^252 G
    // with d in [0, 16] (k < 2^256), so P = d 2^252 mod n would need d 2^252 - P = n, that is d = 16
    // and k = 2^257 - n, which is above 2^256.
    const u64 startsAtInfinity = entry(0);
    acc = Jac{chosen.x, chosen.y, F::kOne};
    feSelect(acc.Z, Fe{}, startsAtInfinity);
    for (int i = 1; i < kBaseWindows; ++i) {
        const u64 zeroDigit = entry(i);
        addCt(acc, acc, chosen.x, chosen.y, nullptr, zeroDigit, false);
    }
    secureWipe(&chosen, sizeof(chosen));
    secureWipe(le, sizeof(le));
}

// ---- verification (public inputs, variable time) ----

// u1 G + u2 Q (public scalars as Fe limbs) by eccpoint's Straus method over the table's odd multiples.
void mulAddVartime(const BaseTable &table, const Fe &u1, const Jac &Q, const Fe &u2, Jac &acc) {
    uint8_t a[33] = {0}, b[33] = {0};
    eccfield::limbsToLe<4>(u1.v, a);
    eccfield::limbsToLe<4>(u2.v, b);
    eccpoint::mulAddVartime<F, 256, BaseTable::kNafWidthG>(table.oddG, a, Q, b, acc);
}

bool inOrderRange(const Fe &v) {
    Fe t;
    return !feIsZero(v) && feSub4(t, v, kFeN) == 1;
}

void pointFromBytes(const uint8_t x[32], const uint8_t y[32], Jac &P) {
    F::fromBytes(P.X, x);
    F::fromBytes(P.Y, y);
    P.Z = F::kOne;
}

// The affine point's coordinates as bytes; false at infinity (decided by a mask read once the work
// is done, so the time does not depend on it).
bool toAffineBytes(const Jac &P, uint8_t x[32], uint8_t y[32]) {
    Aff a;
    const u64 finite = eccpoint::toAffine<F>(P, a);
    F::toBytes(x, a.x);
    F::toBytes(y, a.y);
    secureWipe(&a, sizeof(a));
    return finite != 0;
}

// The same rows for the vector lanes where the CPU has them: null otherwise.
const P256LaneTable *lanesFor(const BaseTable &table) {
    return p256LanesAvailable() ? laneTable(table) : nullptr;
}

} // namespace
} // namespace p256curve

#if defined(__x86_64__)
// ---- the doubling and the mixed sum, each in one block of MULX/ADX assembly ----

namespace p256curve {
namespace {

// The doubling's values at fixed offsets from one base register, so that the block needs no other
// address: the point, doubled in place (a window's doublings run on one frame), and the formula's
// temporaries, 32 bytes each.
struct DoubleFrame {
    Fe x, y, z, delta, alpha, y2, xy2, t1, t2, y4;
};
static_assert(sizeof(DoubleFrame) == 10 * 32 && offsetof(DoubleFrame, y4) == 288, "the offsets the block reads");

// clang-format off
// p256field.h's steps from and to the frame: the result's registers stored at D.
#define P256_STORE(D, R0, R1, R2, R3)                                                                                 \
    "movq %[" #R0 "], " SARVIK_P256_AT(0, D, s) "\n\tmovq %[" #R1 "], " SARVIK_P256_AT(1, D, s) "\n\t"                \
    "movq %[" #R2 "], " SARVIK_P256_AT(2, D, s) "\n\tmovq %[" #R3 "], " SARVIK_P256_AT(3, D, s) "\n\t"
#define P256_MUL(D, A, B) SARVIK_P256_MUL(A, s, B, s) P256_STORE(D, a4, a5, a0, a1)
#define P256_SQR(D, A) SARVIK_P256_SQR(A, s) P256_STORE(D, a0, a1, a2, a3)
#define P256_ADD(D, A, B) SARVIK_P256_ADD(A, s, B, s) P256_STORE(D, a0, a1, a2, a3)
#define P256_SUB(D, A, B) SARVIK_P256_SUB(A, s, B, s) P256_STORE(D, a0, a1, a2, a3)
// D = A / 2: p added when A is odd (under a mask), then one shift, as feHalf.
#define P256_HALF(D, A)                                                                                               \
    "movq " SARVIK_P256_AT(0, A, s) ", %[a0]\n\tmovq " SARVIK_P256_AT(1, A, s) ", %[a1]\n\t"                          \
    "movq " SARVIK_P256_AT(2, A, s) ", %[a2]\n\tmovq " SARVIK_P256_AT(3, A, s) ", %[a3]\n\t"                          \
    "movq %[a0], %[a4]\n\tandl $1, %k[a4]\n\tnegq %[a4]\n\tmovq %[a4], %[a5]\n\tshrq $32, %[a5]\n\t"                  \
    "movabsq $0xffffffff00000001, %[b0]\n\tandq %[a4], %[b0]\n\txorl %k[b1], %k[b1]\n\t"                              \
    "addq %[a4], %[a0]\n\tadcq %[a5], %[a1]\n\tadcq $0, %[a2]\n\tadcq %[b0], %[a3]\n\tadcq $0, %[b1]\n\t"             \
    "shrdq $1, %[a1], %[a0]\n\tshrdq $1, %[a2], %[a1]\n\tshrdq $1, %[a3], %[a2]\n\tshrdq $1, %[b1], %[a3]\n\t"        \
    P256_STORE(D, a0, a1, a2, a3)

// clang-format on

// eccpoint's doubleFormula's values, in place on the frame (offsets: x 0, y 32, z 64, delta 96,
// alpha 128, y2 160, xy2 192, t1 224, t2 256, y4 288): each coordinate is written after its last
// read, and a product stores its result only once it has read its operands. The order puts the
// products that do not wait for each other side by side, which measures a few percent faster.
void doubleMulx(DoubleFrame &f) {
    uint64_t a0, a1, a2, a3, a4, a5, b0, b1, lo, hi, z, d;
    // clang-format off
    __asm__ volatile(P256_SQR(96, 64)        // delta = Z^2
                     P256_ADD(160, 32, 32)   // y2 = 2 Y
                     P256_SQR(288, 160)      // y4 = 4 Y^2
                     P256_SUB(224, 0, 96)    // t1 = X - delta
                     P256_ADD(256, 0, 96)    // t2 = X + delta
                     P256_MUL(128, 224, 256) // alpha = t1 t2
                     P256_MUL(192, 288, 0)   // xy2 = 4 X Y^2
                     P256_MUL(64, 160, 64)   // Z3 = 2 Y Z
                     P256_ADD(224, 128, 128) // t1 = 2 alpha
                     P256_ADD(128, 224, 128) // alpha = 3 (X - delta)(X + delta)
                     P256_SQR(288, 288)      // y4 = 16 Y^4
                     P256_SQR(224, 128)      // t1 = alpha^2
                     P256_ADD(256, 192, 192) // t2 = 8 X Y^2
                     P256_HALF(288, 288)     // y4 = 8 Y^4
                     P256_SUB(0, 224, 256)   // X3 = alpha^2 - 8 X Y^2
                     P256_SUB(224, 192, 0)   // t1 = 4 X Y^2 - X3
                     P256_MUL(224, 128, 224) // t1 = alpha t1
                     P256_SUB(32, 224, 288)  // Y3 = t1 - 8 Y^4
                     : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3), [a4] "=&r"(a4),
                       [a5] "=&r"(a5), [b0] "=&r"(b0), [b1] "=&r"(b1), [lo] "=&r"(lo), [hi] "=&r"(hi),
                       [z] "=&r"(z), [d] "=&d"(d)
                     : [s] "r"(&f), [p3] "m"(p256detail::kP3)
                     : "cc", "memory");
    // clang-format on
}

// The frame of eccpoint's mixed sum (Q affine): P, Q, the sum S, h, r and the temporaries.
struct AddFrame {
    Fe px, py, pz, qx, qy, sx, sy, sz, h, r, z1z1, u2, s2, hh, hhh, v, t;
};
static_assert(sizeof(AddFrame) == 17 * 32 && offsetof(AddFrame, t) == 512, "the offsets the block reads");

// eccpoint's addMixedFormula, step by step, on the frame (offsets: px 0, py 32, pz 64, qx 96,
// qy 128, sx 160, sy 192, sz 224, h 256, r 288, z1z1 320, u2 352, s2 384, hh 416, hhh 448, v 480,
// t 512). As in the doubling, products that do not wait for each other stand side by side.
void addMixedMulx(AddFrame &f) {
    uint64_t a0, a1, a2, a3, a4, a5, b0, b1, lo, hi, z, d;
    // clang-format off
    __asm__ volatile(P256_SQR(320, 64)       // z1z1 = Z1^2
                     P256_MUL(384, 128, 64)  // s2 = y2 Z1
                     P256_MUL(352, 96, 320)  // u2 = x2 z1z1
                     P256_MUL(384, 384, 320) // s2 = y2 Z1^3
                     P256_SUB(256, 352, 0)   // h = u2 - X1
                     P256_SUB(288, 384, 32)  // r = s2 - Y1
                     P256_SQR(416, 256)      // hh = h^2
                     P256_SQR(160, 288)      // X3 = r^2
                     P256_MUL(224, 64, 256)  // Z3 = Z1 h
                     P256_MUL(448, 256, 416) // hhh = h^3
                     P256_MUL(480, 0, 416)   // v = X1 h^2
                     P256_MUL(384, 32, 448)  // s2 = Y1 h^3
                     P256_ADD(512, 480, 480) // t = 2 v
                     P256_ADD(512, 512, 448) //     + h^3
                     P256_SUB(160, 160, 512) // X3 = r^2 - h^3 - 2 v
                     P256_SUB(512, 480, 160) // t = v - X3
                     P256_MUL(192, 288, 512) // Y3 = r t
                     P256_SUB(192, 192, 384) //      - Y1 h^3
                     : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3), [a4] "=&r"(a4),
                       [a5] "=&r"(a5), [b0] "=&r"(b0), [b1] "=&r"(b1), [lo] "=&r"(lo), [hi] "=&r"(hi),
                       [z] "=&r"(z), [d] "=&d"(d)
                     : [s] "r"(&f), [p3] "m"(p256detail::kP3)
                     : "cc", "memory");
    // clang-format on
}

// mulBaseCt's sums on one frame: the sum stays in the frame's P between windows and each window's
// entry is read into its Q; masks then keep P for a zero digit and take Q while P is at infinity, as
// addCt does, without copying the points into and out of every sum.
void mulBaseMulx(const BaseTable &table, const uint8_t *le, Jac &acc) {
    AddFrame f;
    Aff chosen;
    // Window i's signed entry into Q.
    const auto entry = [&](int i) {
        const u64 zeroDigit = baseEntry(table, le, i, chosen);
        f.qx = chosen.x;
        f.qy = chosen.y;
        return zeroDigit;
    };
    const u64 startsAtInfinity = entry(0);
    f.px = f.qx;
    f.py = f.qy;
    f.pz = F::kOne;
    feSelect(f.pz, Fe{}, startsAtInfinity);
    // No sum is a doubling (see mulBaseCt).
    for (int i = 1; i < kBaseWindows; ++i) {
        const u64 zeroDigit = entry(i), pInfinity = F::isZero(f.pz);
        addMixedMulx(f);
        feSelect(f.sx, f.qx, pInfinity);
        feSelect(f.sy, f.qy, pInfinity);
        feSelect(f.sz, F::kOne, pInfinity);
        feSelect(f.px, f.sx, zeroDigit ^ 1);
        feSelect(f.py, f.sy, zeroDigit ^ 1);
        feSelect(f.pz, f.sz, zeroDigit ^ 1);
    }
    acc = Jac{f.px, f.py, f.pz};
    secureWipe(&f, sizeof(f));
    secureWipe(&chosen, sizeof(chosen));
}

#undef P256_STORE
#undef P256_MUL
#undef P256_SQR
#undef P256_ADD
#undef P256_SUB
#undef P256_HALF

} // namespace
} // namespace p256curve

template <> [[gnu::noinline]] void eccpoint::pointDouble<P256Field>(P256Jacobian &R, const P256Jacobian &P) {
    pointDoubleTimes<P256Field>(R = P, 1);
}

template <> [[gnu::noinline]] void eccpoint::pointDoubleTimes<P256Field>(P256Jacobian &acc, int times) {
    if (!__builtin_expect(kFeMulx, 1)) {
        for (int i = 0; i < times; ++i)
            doubleFormula<P256Field>(acc, acc);
        return;
    }
    p256curve::DoubleFrame f;
    f.x = acc.X;
    f.y = acc.Y;
    f.z = acc.Z;
    for (int i = 0; i < times; ++i)
        p256curve::doubleMulx(f);
    acc.X = f.x;
    acc.Y = f.y;
    acc.Z = f.z;
}

template <>
[[gnu::noinline]] void eccpoint::addCore<P256Field>(P256Jacobian &S, const P256Jacobian &P, const Fe &qx, const Fe &qy,
                                                    const Fe *qz, Fe &h, Fe &r) {
    if (qz) return addJacobianFormula<P256Field>(S, P, qx, qy, *qz, h, r);
    if (!__builtin_expect(kFeMulx, 1)) return addMixedFormula<P256Field>(S, P, qx, qy, h, r);
    p256curve::AddFrame f;
    f.px = P.X;
    f.py = P.Y;
    f.pz = P.Z;
    f.qx = qx;
    f.qy = qy;
    p256curve::addMixedMulx(f);
    S.X = f.sx;
    S.Y = f.sy;
    S.Z = f.sz;
    h = f.h;
    r = f.r;
}
#endif

bool p256MulBase(const uint8_t k[32], uint8_t x[32], uint8_t y[32]) {
    using namespace p256curve;
    const BaseTable *table = baseTable();
    if (!table) return false;
    Jac acc;
    if (const P256LaneTable *lanes = lanesFor(*table))
        p256MulBaseLanes(*lanes, reinterpret_cast<const uint8_t(*)[32]>(k), 1, &acc);
    else
        mulBaseCt(*table, k, acc);
    const bool finite = toAffineBytes(acc, x, y);
    secureWipe(&acc, sizeof(acc));
    return finite;
}

bool p256Mul(const uint8_t k[32], const uint8_t px[32], const uint8_t py[32], uint8_t x[32], uint8_t y[32]) {
    using namespace p256curve;
    Jac P, acc;
    pointFromBytes(px, py, P);
    uint8_t le[kP256ScalarBytes];
    p256ScalarBytes(k, le);
    eccpoint::mulCt<F, 256>(le, P, acc, selectRow);
    secureWipe(le, sizeof(le));
    const bool finite = toAffineBytes(acc, x, y);
    secureWipe(&acc, sizeof(acc));
    return finite;
}

bool p256SignR(const uint8_t (*k)[32], int count, uint8_t (*r)[32], uint32_t *nonZero) {
    using namespace p256curve;
    const BaseTable *table = baseTable();
    if (!table || count < 1 || count > kP256LaneScalars) return false;
    Jac points[kP256LaneScalars];
    if (const P256LaneTable *lanes = lanesFor(*table)) {
        p256MulBaseLanes(*lanes, k, count, points);
    } else {
        for (int i = 0; i < count; ++i)
            mulBaseCt(*table, k[i], points[i]);
    }
    Aff affine[kP256LaneScalars];
    toAffineBatch(points, count, affine);
    for (int i = 0; i < count; ++i) {
        Fe x;
        feFromMont(x, affine[i].x);
        scReduceOnce(x, x); // x < p < 2 n
        feToBytes(x, r[i]);
        nonZero[i] = static_cast<uint32_t>(feIsZero(x) ^ 1);
    }
    secureWipe(points, sizeof(points));
    secureWipe(affine, sizeof(affine));
    return true;
}

uint32_t p256SignS(const uint8_t k[32], const uint8_t d[32], const uint8_t r[32], const uint8_t e[32], uint8_t s[32]) {
    Fe kk, dd, rr, ee, t;
    feFromBytes(kk, k);
    feFromBytes(dd, d);
    feFromBytes(rr, r);
    feFromBytes(ee, e);
    scReduceOnce(ee, ee); // e < 2^256 < 2 n
    scToMont(kk, kk);
    scInverse(kk, kk); // k^-1 R
    scToMont(dd, dd);
    scMul(t, dd, rr); // d r
    scAdd(t, t, ee);  // e + d r
    scMul(t, t, kk);  // (e + d r) k^-1
    feToBytes(t, s);
    const uint32_t nonZero = static_cast<uint32_t>(feIsZero(t) ^ 1);
    for (Fe *v : {&kk, &dd, &t})
        secureWipe(v, sizeof(Fe));
    return nonZero;
}

bool p256MulAddVartime(const uint8_t u1[32], const uint8_t qx[32], const uint8_t qy[32], const uint8_t u2[32],
                       uint8_t x[32], uint8_t y[32]) {
    const p256curve::BaseTable *table = p256curve::baseTable();
    if (!table) return false;
    p256curve::Jac Q, acc;
    Fe a, b;
    p256curve::pointFromBytes(qx, qy, Q);
    feFromBytes(a, u1);
    feFromBytes(b, u2);
    p256curve::mulAddVartime(*table, a, Q, b, acc);
    return p256curve::toAffineBytes(acc, x, y);
}

bool p256VerifyVartime(const uint8_t qx[32], const uint8_t qy[32], const uint8_t e[32], const uint8_t r[32],
                       const uint8_t s[32]) {
    const p256curve::BaseTable *table = p256curve::baseTable();
    Fe rr, ss, ee, w, u1, u2, t;
    feFromBytes(rr, r);
    feFromBytes(ss, s);
    feFromBytes(ee, e);
    if (!table || !p256curve::inOrderRange(rr) || !p256curve::inOrderRange(ss)) return false;
    scReduceOnce(ee, ee);
    scToMont(w, ss);
    scInverseVartime(w, w); // s^-1 R
    scMul(u1, ee, w);
    scMul(u2, rr, w);
    p256curve::Jac Q, acc;
    p256curve::pointFromBytes(qx, qy, Q);
    p256curve::mulAddVartime(*table, u1, Q, u2, acc);
    if (feIsZero(acc.Z)) return false;
    // x(R) mod n = r without an inversion: X = r' Z^2 for r' = r or, when it is below p, r + n.
    Fe z2, candidate;
    feSqr(z2, acc.Z);
    const auto matches = [&](const Fe &v) {
        Fe lhs;
        feToMont(lhs, v);
        feMul(lhs, lhs, z2);
        return std::memcmp(&lhs, &acc.X, sizeof(Fe)) == 0;
    };
    return matches(rr) || (feAdd4(candidate, rr, kFeN) == 0 && feSub4(t, candidate, kFeP) == 1 && matches(candidate));
}

} // namespace sarvik
