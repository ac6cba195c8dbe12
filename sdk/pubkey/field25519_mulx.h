// Arithmetic modulo p = 2^255 - 19 on four 64-bit limbs (least significant first) with MULX and the
// two carry chains of ADCX/ADOX, for CPUs with BMI2 and ADX. Values are kept below 2^256 but not
// below p: every result folds what lies above 2^256 back as 38 = 2 * 19, and only toCanonical
// brings a value under p. Nothing here branches on or indexes by the values.
#pragma once

#include <cstdint>

#include "sdk/pubkey/field25519.h"

#if defined(__x86_64__)

namespace sarvik {

struct FieldElem25519x4 {
    uint64_t v[4];
};

namespace field25519x4 {

// Folds the eight-limb value in r8..r15 to four limbs below 2^256 in out: the high half times 38
// added to the low half, then the carry word times 38, then (when that carried) 38 once more, which
// can no longer carry.
#define SARVIK_F25519_REDUCE                                                                                           \
    "movl $38, %%edx\n\t"                                                                                              \
    "xorl %%eax, %%eax\n\t"                                                                                            \
    "mulxq %%r12, %%rax, %%rcx\n\t"                                                                                    \
    "adcxq %%rax, %%r8\n\t"                                                                                            \
    "adoxq %%rcx, %%r9\n\t"                                                                                            \
    "mulxq %%r13, %%rax, %%rcx\n\t"                                                                                    \
    "adcxq %%rax, %%r9\n\t"                                                                                            \
    "adoxq %%rcx, %%r10\n\t"                                                                                           \
    "mulxq %%r14, %%rax, %%rcx\n\t"                                                                                    \
    "adcxq %%rax, %%r10\n\t"                                                                                           \
    "adoxq %%rcx, %%r11\n\t"                                                                                           \
    "mulxq %%r15, %%rax, %%r12\n\t"                                                                                    \
    "adcxq %%rax, %%r11\n\t"                                                                                           \
    "movl $0, %%r13d\n\t"                                                                                              \
    "adoxq %%r13, %%r12\n\t"                                                                                           \
    "adcq $0, %%r12\n\t"                                                                                               \
    "imulq $38, %%r12, %%r12\n\t"                                                                                      \
    "addq %%r12, %%r8\n\t"                                                                                             \
    "adcq $0, %%r9\n\t"                                                                                                \
    "adcq $0, %%r10\n\t"                                                                                               \
    "adcq $0, %%r11\n\t"                                                                                               \
    "sbbq %%rax, %%rax\n\t"                                                                                            \
    "andl $38, %%eax\n\t"                                                                                              \
    "addq %%rax, %%r8\n\t"                                                                                             \
    "movq %%r8, 0(%[h])\n\t"                                                                                           \
    "movq %%r9, 8(%[h])\n\t"                                                                                           \
    "movq %%r10, 16(%[h])\n\t"                                                                                         \
    "movq %%r11, 24(%[h])\n\t"

#define SARVIK_F25519_CLOBBERS "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory"

// One row i >= 1 of the product: t[i..i+4] += f * g[i], lows on the CF chain, highs on the OF chain.
#define SARVIK_F25519_ROW(off, t0, t1, t2, t3, t4)                                                                     \
    "movq " #off "(%[g]), %%rdx\n\t"                                                                                   \
    "xorl %%" #t4 "d, %%" #t4 "d\n\t"                                                                                  \
    "mulxq 0(%[f]), %%rax, %%rcx\n\t"                                                                                  \
    "adcxq %%rax, %%" #t0 "\n\t"                                                                                       \
    "adoxq %%rcx, %%" #t1 "\n\t"                                                                                       \
    "mulxq 8(%[f]), %%rax, %%rcx\n\t"                                                                                  \
    "adcxq %%rax, %%" #t1 "\n\t"                                                                                       \
    "adoxq %%rcx, %%" #t2 "\n\t"                                                                                       \
    "mulxq 16(%[f]), %%rax, %%rcx\n\t"                                                                                 \
    "adcxq %%rax, %%" #t2 "\n\t"                                                                                       \
    "adoxq %%rcx, %%" #t3 "\n\t"                                                                                       \
    "mulxq 24(%[f]), %%rax, %%rcx\n\t"                                                                                 \
    "adcxq %%rax, %%" #t3 "\n\t"                                                                                       \
    "adoxq %%rcx, %%" #t4 "\n\t"                                                                                       \
    "adcq $0, %%" #t4 "\n\t"

// h = f g. h may be f or g.
inline void mul(FieldElem25519x4 &h, const FieldElem25519x4 &f, const FieldElem25519x4 &g) {
    // clang-format off
    __asm__ volatile(
        "movq 0(%[g]), %%rdx\n\t"
        "mulxq 0(%[f]), %%r8, %%r9\n\t"
        "mulxq 8(%[f]), %%rax, %%r10\n\t"
        "addq %%rax, %%r9\n\t"
        "mulxq 16(%[f]), %%rax, %%r11\n\t"
        "adcq %%rax, %%r10\n\t"
        "mulxq 24(%[f]), %%rax, %%r12\n\t"
        "adcq %%rax, %%r11\n\t"
        "adcq $0, %%r12\n\t"
        SARVIK_F25519_ROW(8, r9, r10, r11, r12, r13)
        SARVIK_F25519_ROW(16, r10, r11, r12, r13, r14)
        SARVIK_F25519_ROW(24, r11, r12, r13, r14, r15)
        SARVIK_F25519_REDUCE
        :
        : [h] "r"(h.v), [f] "r"(f.v), [g] "r"(g.v)
        : SARVIK_F25519_CLOBBERS);
    // clang-format on
}

// h = f^2: the products above the diagonal once, doubled, plus the squares. h may be f.
inline void sqr(FieldElem25519x4 &h, const FieldElem25519x4 &f) {
    // clang-format off
    __asm__ volatile(
        "movq 0(%[f]), %%rdx\n\t"
        "mulxq 8(%[f]), %%r9, %%r10\n\t"
        "mulxq 16(%[f]), %%rax, %%r11\n\t"
        "addq %%rax, %%r10\n\t"
        "mulxq 24(%[f]), %%rax, %%r12\n\t"
        "adcq %%rax, %%r11\n\t"
        "adcq $0, %%r12\n\t"
        "movq 8(%[f]), %%rdx\n\t"
        "xorl %%r13d, %%r13d\n\t"
        "mulxq 16(%[f]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r11\n\t"
        "adoxq %%rcx, %%r12\n\t"
        "mulxq 24(%[f]), %%rax, %%rcx\n\t"
        "adcxq %%rax, %%r12\n\t"
        "adoxq %%rcx, %%r13\n\t"
        "adcq $0, %%r13\n\t"
        "movq 16(%[f]), %%rdx\n\t"
        "mulxq 24(%[f]), %%rax, %%r14\n\t"
        "addq %%rax, %%r13\n\t"
        "adcq $0, %%r14\n\t"
        "xorl %%r15d, %%r15d\n\t"
        "addq %%r9, %%r9\n\t"
        "adcq %%r10, %%r10\n\t"
        "adcq %%r11, %%r11\n\t"
        "adcq %%r12, %%r12\n\t"
        "adcq %%r13, %%r13\n\t"
        "adcq %%r14, %%r14\n\t"
        "adcq $0, %%r15\n\t"
        "movq 0(%[f]), %%rdx\n\t"
        "mulxq %%rdx, %%r8, %%rax\n\t"
        "addq %%rax, %%r9\n\t"
        "movq 8(%[f]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adcq %%rax, %%r10\n\t"
        "adcq %%rcx, %%r11\n\t"
        "movq 16(%[f]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adcq %%rax, %%r12\n\t"
        "adcq %%rcx, %%r13\n\t"
        "movq 24(%[f]), %%rdx\n\t"
        "mulxq %%rdx, %%rax, %%rcx\n\t"
        "adcq %%rax, %%r14\n\t"
        "adcq %%rcx, %%r15\n\t"
        SARVIK_F25519_REDUCE
        :
        : [h] "r"(h.v), [f] "r"(f.v)
        : SARVIK_F25519_CLOBBERS);
    // clang-format on
}

// h = f * 121666 + g, with 121666 = (486662 + 2) / 4, the ladder's constant. h may be f or g.
inline void mul121666Add(FieldElem25519x4 &h, const FieldElem25519x4 &f, const FieldElem25519x4 &g) {
    // clang-format off
    __asm__ volatile(
        "movl $121666, %%edx\n\t"
        "mulxq 0(%[f]), %%r8, %%r9\n\t"
        "mulxq 8(%[f]), %%rax, %%r10\n\t"
        "addq %%rax, %%r9\n\t"
        "mulxq 16(%[f]), %%rax, %%r11\n\t"
        "adcq %%rax, %%r10\n\t"
        "mulxq 24(%[f]), %%rax, %%rcx\n\t"
        "adcq %%rax, %%r11\n\t"
        "adcq $0, %%rcx\n\t"
        "addq 0(%[g]), %%r8\n\t"
        "adcq 8(%[g]), %%r9\n\t"
        "adcq 16(%[g]), %%r10\n\t"
        "adcq 24(%[g]), %%r11\n\t"
        "adcq $0, %%rcx\n\t"
        "imulq $38, %%rcx, %%rcx\n\t"
        "addq %%rcx, %%r8\n\t"
        "adcq $0, %%r9\n\t"
        "adcq $0, %%r10\n\t"
        "adcq $0, %%r11\n\t"
        "sbbq %%rax, %%rax\n\t"
        "andl $38, %%eax\n\t"
        "addq %%rax, %%r8\n\t"
        "movq %%r8, 0(%[h])\n\t"
        "movq %%r9, 8(%[h])\n\t"
        "movq %%r10, 16(%[h])\n\t"
        "movq %%r11, 24(%[h])\n\t"
        :
        : [h] "r"(h.v), [f] "r"(f.v), [g] "r"(g.v)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
    // clang-format on
}

// The carry (or borrow) out of 2^256 just made, folded back as 38 (taken away as 38), twice at most:
// op is addq or subq, opc its carrying form.
#define SARVIK_F25519_FOLD(op, opc, a0, a1, a2, a3)                                                                    \
    "sbbq %%rax, %%rax\n\tandl $38, %%eax\n\t" #op " %%rax, %%" #a0 "\n\t" #opc " $0, %%" #a1 "\n\t" #opc              \
    " $0, %%" #a2 "\n\t" #opc " $0, %%" #a3 "\n\t"                                                                     \
    "sbbq %%rax, %%rax\n\tandl $38, %%eax\n\t" #op " %%rax, %%" #a0 "\n\t"
// f op g into r8..r11, op being addq or subq and opc its carrying form; the carry or borrow is left.
#define SARVIK_F25519_SUM(op, opc)                                                                                     \
    "movq 0(%[f]), %%r8\n\t" #op " 0(%[g]), %%r8\n\tmovq 8(%[f]), %%r9\n\t" #opc " 8(%[g]), %%r9\n\t"                  \
    "movq 16(%[f]), %%r10\n\t" #opc " 16(%[g]), %%r10\n\tmovq 24(%[f]), %%r11\n\t" #opc " 24(%[g]), %%r11\n\t"
// Four registers to the limbs at %[dst].
#define SARVIK_F25519_STORE(dst, a0, a1, a2, a3)                                                                       \
    "movq %%" #a0 ", 0(%[" #dst "])\n\tmovq %%" #a1 ", 8(%[" #dst "])\n\t"                                             \
    "movq %%" #a2 ", 16(%[" #dst "])\n\tmovq %%" #a3 ", 24(%[" #dst "])\n\t"

// h = f + g; a carry out of 2^256 comes back as 38, twice at most.
inline void add(FieldElem25519x4 &h, const FieldElem25519x4 &f, const FieldElem25519x4 &g) {
    // clang-format off
    __asm__ volatile(
        SARVIK_F25519_SUM(addq, adcq)
        SARVIK_F25519_FOLD(addq, adcq, r8, r9, r10, r11)
        SARVIK_F25519_STORE(h, r8, r9, r10, r11)
        :
        : [h] "r"(h.v), [f] "r"(f.v), [g] "r"(g.v)
        : "rax", "r8", "r9", "r10", "r11", "cc", "memory");
    // clang-format on
}

// h = f - g; a borrow past zero is 2^256 added, so 38 is taken away, twice at most.
inline void sub(FieldElem25519x4 &h, const FieldElem25519x4 &f, const FieldElem25519x4 &g) {
    // clang-format off
    __asm__ volatile(
        SARVIK_F25519_SUM(subq, sbbq)
        SARVIK_F25519_FOLD(subq, sbbq, r8, r9, r10, r11)
        SARVIK_F25519_STORE(h, r8, r9, r10, r11)
        :
        : [h] "r"(h.v), [f] "r"(f.v), [g] "r"(g.v)
        : "rax", "r8", "r9", "r10", "r11", "cc", "memory");
    // clang-format on
}

// sum = f + g and difference = f - g from one read of f and g, folded as in add and sub. The
// outputs may not be the inputs.
inline void addSub(FieldElem25519x4 &sum, FieldElem25519x4 &difference, const FieldElem25519x4 &f,
                   const FieldElem25519x4 &g) {
    // clang-format off
    __asm__ volatile(
        "movq 0(%[f]), %%r8\n\t"
        "movq 8(%[f]), %%r9\n\t"
        "movq 16(%[f]), %%r10\n\t"
        "movq 24(%[f]), %%r11\n\t"
        "movq %%r8, %%r12\n\t"
        "movq %%r9, %%r13\n\t"
        "movq %%r10, %%r14\n\t"
        "movq %%r11, %%r15\n\t"
        "addq 0(%[g]), %%r8\n\t"
        "adcq 8(%[g]), %%r9\n\t"
        "adcq 16(%[g]), %%r10\n\t"
        "adcq 24(%[g]), %%r11\n\t"
        SARVIK_F25519_FOLD(addq, adcq, r8, r9, r10, r11)
        "subq 0(%[g]), %%r12\n\t"
        "sbbq 8(%[g]), %%r13\n\t"
        "sbbq 16(%[g]), %%r14\n\t"
        "sbbq 24(%[g]), %%r15\n\t"
        SARVIK_F25519_FOLD(subq, sbbq, r12, r13, r14, r15)
        SARVIK_F25519_STORE(s, r8, r9, r10, r11)
        SARVIK_F25519_STORE(d, r12, r13, r14, r15)
        :
        : [s] "r"(sum.v), [d] "r"(difference.v), [f] "r"(f.v), [g] "r"(g.v)
        : "rax", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
    // clang-format on
}

#undef SARVIK_F25519_FOLD
#undef SARVIK_F25519_SUM
#undef SARVIK_F25519_STORE
#undef SARVIK_F25519_REDUCE
#undef SARVIK_F25519_CLOBBERS
#undef SARVIK_F25519_ROW

inline void condSwap(FieldElem25519x4 &f, FieldElem25519x4 &g, uint64_t swap) {
    field25519::condSwapLimbs(f.v, g.v, swap);
}

inline void condMove(FieldElem25519x4 &f, const FieldElem25519x4 &g, uint64_t move) {
    field25519::condMoveLimbs(f.v, g.v, move);
}

// The unique value below p: bit 255 folded as 19, then p taken away when h + 19 reaches 2^255.
void toCanonical(FieldElem25519x4 &h);
// The low 255 bits of 32 little-endian bytes.
void fromBytes(FieldElem25519x4 &h, const uint8_t s[32]);
// The canonical value as 32 little-endian bytes.
void toBytes(uint8_t s[32], const FieldElem25519x4 &h);
// z^-1, 0 for 0.
void invert(FieldElem25519x4 &out, const FieldElem25519x4 &z);

// The form's operations as field25519::Limbs51 names them; every sum and difference carries.
struct Limbs64 {
    typedef FieldElem25519x4 Elem;
    static void setSmall(Elem &h, uint64_t small) {
        h.v[0] = small;
        h.v[1] = h.v[2] = h.v[3] = 0;
    }
    static void add(Elem &h, const Elem &f, const Elem &g) { field25519x4::add(h, f, g); }
    static void addLazy(Elem &h, const Elem &f, const Elem &g) { field25519x4::add(h, f, g); }
    static void subLazy(Elem &h, const Elem &f, const Elem &g) { sub(h, f, g); }
    static void addSubLazy(Elem &sum, Elem &difference, const Elem &f, const Elem &g) { addSub(sum, difference, f, g); }
    static void neg(Elem &h, const Elem &f) {
        Elem zero;
        setSmall(zero, 0);
        sub(h, zero, f);
    }
    static void mul(Elem &h, const Elem &f, const Elem &g) { field25519x4::mul(h, f, g); }
    static void sqr(Elem &h, const Elem &f) { field25519x4::sqr(h, f); }
    static void mul121666Add(Elem &h, const Elem &f, const Elem &g) { field25519x4::mul121666Add(h, f, g); }
    static void condSwap(Elem &f, Elem &g, uint64_t swap) { field25519x4::condSwap(f, g, swap); }
    static void condMove(Elem &f, const Elem &g, uint64_t move) { field25519x4::condMove(f, g, move); }
    static void fromBytes(Elem &h, const uint8_t s[32]) { field25519x4::fromBytes(h, s); }
    static void toBytes(uint8_t s[32], const Elem &h) { field25519x4::toBytes(s, h); }
    static void invert(Elem &out, const Elem &z) { field25519x4::invert(out, z); }
};

} // namespace field25519x4

} // namespace sarvik

#endif
