// Montgomery arithmetic behind the fixed-window exponentiation of odd moduli, in the forms the CPU
// chooses between: portable 64-bit limbs, MULX/ADCX/ADOX rows with a dedicated squaring, AVX-512
// IFMA on 52-bit limbs, and AVX2 on 29-bit limbs (the partner of a MULX engine of 16 limbs).
// Every form runs the same operations whatever the values, and a table read touches every entry,
// so nothing the exponent decides shows in time or addresses.
#pragma once

#include <cstdint>
#include <new>

namespace sarvik {

class MontEngine {
public:
    virtual ~MontEngine() = default;

    // Residues are multiplied by R = 2^rBits() and take words() 64-bit words in the engine's own
    // layout; every product leaves a value that the next product accepts.
    int rBits() const { return m_rBits; }
    int words() const { return m_words; }
    // Which form of engine this is: the engines that can pair their products know each other's.
    int form() const { return m_form; }

    // From and to n little-endian 64-bit limbs (n as created). load takes a value below the
    // modulus; store wants one that fits n limbs, as the product by one that leaves Montgomery
    // form gives (at most the modulus).
    virtual void load(const uint64_t *limbs, uint64_t *out) const = 0;
    virtual void store(const uint64_t *in, uint64_t *limbs) const = 0;
    // out = a b / R, out = a a / R (modulo p); out may be an input.
    virtual void mul(const uint64_t *a, const uint64_t *b, uint64_t *out) = 0;
    virtual void sqr(const uint64_t *a, uint64_t *out) = 0;
    // The same products for the steps inside an exponentiation, where a result may stay larger:
    // these take and give any value of the engine's words, and mul of one of them by a value that
    // mul or sqr gave brings the result back to mul's range. Engines without a looser form give mul
    // and sqr.
    virtual void mulLoose(const uint64_t *a, const uint64_t *b, uint64_t *out) { mul(a, b, out); }
    virtual void sqrLoose(const uint64_t *a, uint64_t *out) { sqr(a, out); }
    // out = a b / R here and out2 = a2 b2 / R in other, interleaved, when other is an engine whose
    // steps can overlap with these (of the same form and size, or a partner form); false (nothing
    // done) otherwise. Loose: the products may leave mulLoose's range.
    virtual bool mulPair(const uint64_t *, const uint64_t *, uint64_t *, MontEngine &, const uint64_t *,
                         const uint64_t *, uint64_t *, bool) {
        return false;
    }
    // out = table[index] for `entries` residues laid end to end, reading all of them.
    virtual void select(const uint64_t *table, int entries, uint32_t index, uint64_t *out) const = 0;
    // Whether every product of values below the modulus is below it too, in n limbs: then a product
    // by a plain (loaded) number leaves a plain result that store gives as it is.
    virtual bool reducesFully() const { return false; }

    enum Form { kFormOther, kFormIfma512, kFormIfmaRows256, kFormIfmaRows512, kFormMulx, kFormAvx2 };

protected:
    MontEngine(int rBits, int words, Form form = kFormOther) : m_rBits(rBits), m_words(words), m_form(form) {}

private:
    int m_rBits;
    int m_words;
    Form m_form;
};

// The engines for an odd modulus p of n 64-bit limbs (its top limb not zero). The fast forms give
// null when the CPU lacks their instructions or the size does not suit them; every form gives null
// when memory runs out.
MontEngine *newMontEngineIfma(const uint64_t *p, int n);
MontEngine *newMontEngineIfmaRows(const uint64_t *p, int n);
MontEngine *newMontEngineMulx(const uint64_t *p, int n);
// For moduli of up to 16 limbs; chosen as the partner of a MULX engine of 16 limbs, whose pair of
// products then runs on both the integer and the vector units.
MontEngine *newMontEngineAvx2(const uint64_t *p, int n);
MontEngine *newMontEnginePortable(const uint64_t *p, int n);

namespace montgomery {
// 64-byte aligned words, zero at first, wiped when they go; get() is null when memory ran out.
class SecureWords {
public:
    explicit SecureWords(int64_t n);
    ~SecureWords();
    SecureWords(const SecureWords &) = delete;
    SecureWords &operator=(const SecureWords &) = delete;
    uint64_t *get() const { return m_aligned; }

private:
    int64_t m_n;
    uint64_t *m_block;
    uint64_t *m_aligned;
};

// A new engine E(args...), null when memory runs out for it or for its words (E::ok()).
template <class E, class... Args> MontEngine *created(Args... args) {
    E *e = new (std::nothrow) E(args...);
    if (e && !e->ok()) {
        delete e;
        return nullptr;
    }
    return e;
}

// -p0^-1 mod 2^64 for an odd p0.
uint64_t negInverse(uint64_t p0);
// a - p into out when a >= p, else a, for n limbs plus a's carry word `top`, without a branch;
// out may be a.
void subtractIfAtLeast(const uint64_t *a, uint64_t top, const uint64_t *p, int n, uint64_t *out);
// out = table[index], reading every entry with masks; entries of `words` words each.
void selectMasked(const uint64_t *table, int entries, int words, uint32_t index, uint64_t *out);
#if defined(__x86_64__)
// The same with AVX2, for words a multiple of 4 (only where the CPU has AVX2).
void selectAvx2(const uint64_t *table, int entries, int words, uint32_t index, uint64_t *out);
#endif
// The number of significant bits of p (n limbs, the top one not zero).
int bitLength(const uint64_t *p, int n);
// n 64-bit limbs into `limbs52` limbs of 52 bits, and back (the bits above n limbs dropped); the
// IFMA engines' residues.
void to52(const uint64_t *limbs, int n, uint64_t *out, int limbs52);
void from52(const uint64_t *in, int limbs52, uint64_t *limbs, int n);
} // namespace montgomery

} // namespace sarvik
