// Big-integer arithmetic against Python's int: random operands of 1 to 4096 bits with random signs
// and zeros, plus the operand sizes at which the product algorithms change, the special moduli that
// pick each exponentiation path, and text in every radix from 2 to 64.
#include "common/codectest.h"
#include "mpinttest.h"

#include "sdk/core/stringbuffer.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

using mpinttest::hexOf;
using mpinttest::Num;
using sarvik::mp_int;

namespace {

struct Case {
    std::string op;
    std::vector<std::string> args; // signed hex
};

// Random values of chosen shapes, as hex text.
class Gen {
public:
    explicit Gen(uint64_t seed) : m_rng(seed) {}

    uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(m_rng); }

    // Bit lengths spread evenly over their logarithm, so small and large numbers are both common.
    int bits(int maxBits) {
        const double l = std::uniform_real_distribution<double>(0, std::log2(maxBits))(m_rng);
        return std::max(1, static_cast<int>(std::pow(2.0, l)));
    }

    // A number of exactly `bits` bits: random, all ones, a power of two, or sparse.
    std::string value(int bits) {
        std::vector<int> b(bits, 0);
        const int shape = static_cast<int>(below(8));
        for (int i = 0; i < bits; ++i)
            b[i] = shape == 0 ? 1 : shape == 1 ? 0 : shape == 2 ? below(16) == 0 : below(2);
        b[bits - 1] = 1;
        return toHex(b);
    }
    std::string signedValue(int bits) { return (below(3) == 0 ? "-" : "") + value(bits); }
    // Zero now and then, else a signed value of random size.
    std::string any(int maxBits) { return below(20) == 0 ? "0" : signedValue(this->bits(maxBits)); }
    std::string odd(int bits) {
        std::string v = value(bits);
        v.back() = "13579bdf"[below(8)];
        if (bits < 4) v = "1";
        return v;
    }

private:
    static std::string toHex(const std::vector<int> &bitsLowFirst) {
        std::string hex;
        for (int i = (static_cast<int>(bitsLowFirst.size()) + 3) / 4 - 1; i >= 0; --i) {
            int nibble = 0;
            for (int k = 3; k >= 0; --k) {
                const size_t bit = static_cast<size_t>(4 * i + k);
                nibble = nibble * 2 + (bit < bitsLowFirst.size() ? bitsLowFirst[bit] : 0);
            }
            hex += "0123456789abcdef"[nibble];
        }
        const size_t first = hex.find_first_not_of('0');
        return first == std::string::npos ? "0" : hex.substr(first);
    }

    std::mt19937_64 m_rng;
};

// Hex of 2^k - d, for d below 2^k.
std::string powerOfTwoMinus(int k, uint64_t d) {
    std::string v(static_cast<size_t>(k / 4 + 1), '0');
    v[0] = "1248"[k % 4];
    int borrow = 0;
    for (size_t i = v.size(); i-- > 0;) {
        const int digit =
            static_cast<int>(std::string("0123456789abcdef").find(v[i])) - static_cast<int>(d & 15) - borrow;
        d >>= 4;
        borrow = digit < 0;
        v[i] = "0123456789abcdef"[(digit + 16) % 16];
    }
    const size_t first = v.find_first_not_of('0');
    return first == std::string::npos ? "0" : v.substr(first);
}

std::string hexInt(uint64_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

// Python's answers, one line of results per case.
std::vector<std::vector<std::string>> pythonAnswers(const std::vector<Case> &cases) {
    testsupport::TempDir dir;
    {
        std::ofstream in(dir.file("cases.txt"));
        for (const Case &c : cases) {
            in << c.op;
            for (const std::string &a : c.args)
                in << ' ' << a;
            in << '\n';
        }
    }
    int status = -1;
    const std::string out =
        testsupport::runCommand(std::string(codectest::kPython) +
                                    " " SARVIK_SOURCE_DIR "/tests/pubkey/mpint_oracle.py < " + dir.file("cases.txt"),
                                &status);
    EXPECT_EQ(status, 0);
    std::vector<std::vector<std::string>> answers;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word)
            w.push_back(word);
        answers.push_back(w);
    }
    EXPECT_EQ(answers.size(), cases.size());
    return answers;
}

std::string resultOf(int rc, const mp_int *v) {
    return rc == mp_int::kOk ? hexOf(v) : rc == mp_int::kErrVal ? "ERR" : "MEM";
}

// The product algorithms give magnitudes; mul sets the sign afterwards, and so does this.
std::function<int(const mp_int *, const mp_int *, mp_int *)>
withSign(std::function<int(const mp_int *, const mp_int *, mp_int *)> magnitude) {
    return [magnitude](const mp_int *x, const mp_int *y, mp_int *z) {
        const int negative = x->sign != y->sign;
        const int rc = magnitude(x, y, z);
        if (rc == mp_int::kOk) z->sign = z->used && negative ? 1 : 0;
        return rc;
    };
}

// Our answer to one case, in the oracle's form.
std::vector<std::string> ours(const Case &c) {
    std::vector<Num> a(c.args.size());
    for (size_t i = 0; i < c.args.size(); ++i)
        mpinttest::setHex(a[i].p(), c.args[i]);
    Num r, r2;
    const std::string &op = c.op;
    using Fn2 = std::function<int(const mp_int *, const mp_int *, mp_int *)>;
    const std::map<std::string, Fn2> binary = {
        {"add", mp_int::add},
        {"sub", mp_int::sub},
        {"mul", mp_int::mul},
        {"mod", mp_int::mod},
        {"gcd", mp_int::gcd},
        {"lcm", mp_int::lcm},
        {"invmod", mp_int::invMod},
        {"mulkaratsuba", withSign(mp_int::mulKaratsuba)},
        {"multoom", withSign(mp_int::mulToom3)},
        {"mulschool", withSign([](const mp_int *x, const mp_int *y, mp_int *z) {
             return mp_int::mulSchool(x, y, z, x->used + y->used + 1);
         })},
    };
    using Fn1 = std::function<int(const mp_int *, mp_int *)>;
    const std::map<std::string, Fn1> unary = {
        {"sqr", mp_int::sqr},
        {"sqrschool", mp_int::sqrSchool},
        {"sqrkaratsuba", mp_int::sqrKaratsuba},
        {"sqrtoom", mp_int::sqrToom3},
    };
    const std::map<std::string, std::function<int(const mp_int *, const mp_int *, const mp_int *, mp_int *)>> ternary =
        {
            {"exptmod", mp_int::exptMod},
            {"barrett", [](const mp_int *g, const mp_int *x, const mp_int *p,
                           mp_int *y) { return mp_int::exptModWindow(g, x, p, y, 0); }},
            {"pow2large", [](const mp_int *g, const mp_int *x, const mp_int *p,
                             mp_int *y) { return mp_int::exptModWindow(g, x, p, y, 1); }},
            {"pow2digit", [](const mp_int *g, const mp_int *x, const mp_int *p,
                             mp_int *y) { return mp_int::exptModFast(g, x, p, y, 2); }},
        };
    if (binary.count(op)) return {resultOf(binary.at(op)(a[0].p(), a[1].p(), r.p()), r.p())};
    if (unary.count(op)) return {resultOf(unary.at(op)(a[0].p(), r.p()), r.p())};
    if (ternary.count(op)) return {resultOf(ternary.at(op)(a[0].p(), a[1].p(), a[2].p(), r.p()), r.p())};
    if (op == "divmod") {
        const int rc = mp_int::divide(a[0].p(), a[1].p(), r.p(), r2.p());
        return {resultOf(rc, r.p()), resultOf(rc, r2.p())};
    }
    if (op == "divdigit") {
        uint32_t rem = 0;
        const int rc = mp_int::divDigit(a[0].p(), mp_int::getLow32(a[1].p()), r.p(), &rem);
        return {resultOf(rc, r.p()), hexInt(rem)};
    }
    if (op == "montnorm") return {resultOf(mp_int::montgomeryNorm(r.p(), a[0].p()), r.p())};
    if (op == "montreduce" || op == "montreducecomba") {
        uint32_t rho = 0; // an even n has none, and the reductions refuse it
        if (mp_int::montgomeryRho(a[1].p(), &rho) != mp_int::kOk) rho = 0;
        const int rc = op == "montreduce" ? mp_int::montgomeryReduce(a[0].p(), a[1].p(), rho)
                                          : mp_int::montgomeryReduceComba(a[0].p(), a[1].p(), rho);
        return {resultOf(rc, a[0].p())};
    }
    ADD_FAILURE() << "no such op " << op;
    return {};
}

std::string shortened(const std::string &s) {
    return s.size() <= 80 ? s : s.substr(0, 36) + "..." + s.substr(s.size() - 36);
}

void checkAgainstPython(const std::vector<Case> &cases) {
    if (!testsupport::haveProgram(codectest::kPython)) SKIP_OR_FAIL() << codectest::kPython << " is not installed";
    const auto expected = pythonAnswers(cases);
    ASSERT_EQ(expected.size(), cases.size());
    int failures = 0;
    for (size_t i = 0; i < cases.size() && failures < 10; ++i) {
        const auto got = ours(cases[i]);
        if (got == expected[i]) continue;
        ++failures;
        std::string args;
        for (const auto &a : cases[i].args)
            args += " " + shortened(a);
        ADD_FAILURE() << cases[i].op << args << "\n  ours:   " << shortened(got.empty() ? "" : got[0])
                      << (got.size() > 1 ? " " + shortened(got[1]) : "")
                      << "\n  python: " << shortened(expected[i].empty() ? "" : expected[i][0])
                      << (expected[i].size() > 1 ? " " + shortened(expected[i][1]) : "");
    }
}

TEST(MpIntOracle, AddSubMulDivGcdLcmOfRandomOperands) {
    Gen g(1);
    std::vector<Case> cases;
    for (int i = 0; i < 600; ++i) {
        const std::string a = g.any(4096), b = g.any(4096);
        for (const char *op : {"add", "sub", "mul", "gcd"})
            cases.push_back({op, {a, b}});
        cases.push_back({"sqr", {a}});
        if (b != "0") {
            cases.push_back({"divmod", {a, b}});
            cases.push_back({"mod", {a, b}});
        }
        if (a != "0" || b != "0") cases.push_back({"lcm", {a, b}});
    }
    // Divisors whose top digit is full or nearly empty, and dividends just around their multiples.
    for (int i = 0; i < 200; ++i) {
        const std::string b = g.below(2) ? g.value(28 * static_cast<int>(1 + g.below(20))) : g.value(g.bits(2000));
        cases.push_back({"divmod", {g.signedValue(g.bits(4096)), b}});
        cases.push_back({"divmod", {g.value(static_cast<int>(b.size()) * 4 + 1), b}});
    }
    for (int i = 0; i < 200; ++i) {
        const uint64_t d = i % 5 == 0 ? (1u << (i % 28)) : i % 5 == 1 ? 3 : 1 + g.below(0x0FFFFFFF);
        cases.push_back({"divdigit", {g.any(4096), hexInt(d)}});
    }
    checkAgainstPython(cases);
}

TEST(MpIntOracle, EveryProductAlgorithmAtAndAroundItsSizes) {
    Gen g(2);
    std::vector<Case> cases;
    // Through mul and sqr: column-wise, Karatsuba from 80 (120 squared), Toom-3 from 350 (400
    // squared) digits, and row-wise when the column array would overflow.
    for (int digits : {1, 2, 73, 74, 79, 80, 81, 119, 120, 121, 255, 256, 257, 349, 350, 351, 399, 400, 401}) {
        const std::string a = g.signedValue(28 * digits - static_cast<int>(g.below(28)));
        const std::string b = g.signedValue(28 * digits - static_cast<int>(g.below(28)));
        cases.push_back({"mul", {a, b}});
        cases.push_back({"sqr", {a}});
    }
    cases.push_back({"mul", {g.value(28 * 500), g.value(28 * 20)}});
    cases.push_back({"mul", {g.value(28 * 300), g.value(28 * 260)}});
    // Each algorithm called directly on small and uneven operands.
    for (int i = 0; i < 120; ++i) {
        const std::string a = g.signedValue(28 * static_cast<int>(3 + g.below(150)));
        const std::string b = g.signedValue(28 * static_cast<int>(3 + g.below(150)));
        for (const char *op : {"mulschool", "mulkaratsuba", "multoom"})
            cases.push_back({op, {a, b}});
        for (const char *op : {"sqrschool", "sqrkaratsuba", "sqrtoom"})
            cases.push_back({op, {a}});
    }
    checkAgainstPython(cases);
}

TEST(MpIntOracle, ExponentiationInverseAndReductionsOfRandomModuli) {
    Gen g(3);
    std::vector<Case> cases;
    auto expt = [&](const std::string &p, int expBits) {
        const std::string base = g.any(4096);
        const std::string e = expBits == 0 ? "0" : g.value(expBits);
        cases.push_back({"exptmod", {base, e, p}});
    };
    for (int i = 0; i < 150; ++i) {
        const int bits = g.bits(1100);
        expt(g.odd(bits), g.bits(bits + 8));
        expt(g.value(bits) + "0", g.bits(bits + 8)); // even
        cases.push_back({"invmod", {g.any(1100), g.odd(bits)}});
        cases.push_back({"invmod", {g.any(1100), g.value(bits) + "0"}});
        cases.push_back({"barrett", {g.value(g.bits(bits)), g.value(g.bits(bits)), g.value(bits)}});
        // Montgomery reduction takes x below n R, R = 2^(28 digits of n).
        const int nBits = std::max(bits, 8);
        cases.push_back({"montreduce", {g.value(g.bits(nBits - 1 + 28 * ((nBits + 27) / 28))), g.odd(nBits)}});
        cases.push_back({"montnorm", {g.odd(bits)}});
    }
    // Moduli of special form: one digit, 2^k - d for a digit d (odd and even), 2^k minus a large
    // value, 1, and the exponent zero and negative.
    for (int i = 0; i < 60; ++i) {
        const int k = 70 + static_cast<int>(g.below(1000));
        const std::string oneDigit = hexInt(1 + g.below(0x0FFFFFFF));
        const std::string minusDigit = powerOfTwoMinus(k, 1 + g.below(0x0FFFFFF));
        const std::string minusLarge = powerOfTwoMinus(k, g.below(UINT64_MAX));
        for (const std::string &p : {oneDigit, minusDigit, minusLarge})
            expt(p, g.bits(600));
        cases.push_back({"pow2digit", {g.value(g.bits(k)), g.value(g.bits(600)), minusDigit}});
        cases.push_back({"pow2large", {g.value(g.bits(k)), g.value(g.bits(600)), minusLarge}});
        cases.push_back({"exptmod", {g.any(600), "-" + g.value(g.bits(300)), g.odd(g.bits(600))}});
        cases.push_back({"exptmod", {g.any(600), "-" + g.value(g.bits(300)), g.value(g.bits(600)) + "0"}});
    }
    for (const char *p : {"1", "2", "3", "17", "1fffffffffffffff", "ffffffffff", "1000000000000000002", "fff0000000"}) {
        expt(p, 0);
        expt(p, 40);
    }
    // RSA sizes: full-length exponents over 2048- and 4096-bit odd moduli.
    for (int bits : {2048, 2048, 4096})
        expt(g.odd(bits), bits);
    // The row-wise Montgomery reduction: moduli of 256 digits and more.
    const std::string big = g.odd(28 * 260);
    cases.push_back({"montreduce", {g.value(28 * 260 - 1 + 28 * 260), big}});
    checkAgainstPython(cases);
}

TEST(MpIntOracle, TextInEveryRadixBothWays) {
    if (!testsupport::haveProgram(codectest::kPython)) SKIP_OR_FAIL() << codectest::kPython << " is not installed";
    Gen g(4);
    std::vector<Case> cases;
    for (int radix = 2; radix <= 64; ++radix)
        for (int i = 0; i < 12; ++i)
            cases.push_back({"radix", {hexInt(radix), i == 0 ? "0" : g.any(4096)}});
    const auto expected = pythonAnswers(cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const int radix = std::stoi(cases[i].args[0], nullptr, 16);
        const std::string &text = expected[i].at(0);
        Num v(cases[i].args[1]), back;
        sarvik::StringBuffer sb;
        ASSERT_EQ(mp_int::appendRadix(v.p(), sb, radix), mp_int::kOk);
        EXPECT_EQ(sb.getString(), text) << "radix " << radix;
        ASSERT_TRUE(mp_int::loadRadix(back.p(), text.c_str(), radix));
        EXPECT_EQ(back.hex(), cases[i].args[1]) << "radix " << radix << " " << shortened(text);
        if (radix < 36) {
            std::string lower = text;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            ASSERT_TRUE(mp_int::loadRadix(back.p(), lower.c_str(), radix));
            EXPECT_EQ(back.hex(), cases[i].args[1]) << "lower case, radix " << radix;
        }
    }
}

// Both Montgomery reductions take any x: one at or above n R (R = 2^(28 digits of n)), or
// negative, is reduced mod n first rather than left unreduced, cut, or bounced between the two
// forms without end. Moduli of one and two digits, at the column form's limit (255 digits) and
// past it (256, 270); an even modulus is refused. Values stay within the loader's 16384 bits.
TEST(MpIntOracle, MontgomeryReductionOfAnyX) {
    Gen g(4);
    std::vector<Case> cases;
    for (int digits : {1, 2, 3, 37, 255, 256, 270}) {
        const std::string n = g.odd(28 * digits - static_cast<int>(g.below(20)));
        Num nr(n);
        ASSERT_EQ(mp_int::shiftDigitsUp(nr.p(), nr.v.used), mp_int::kOk); // n R
        Num one("1"), below, above;
        ASSERT_EQ(mp_int::sub(nr.p(), one.p(), below.p()), mp_int::kOk);
        ASSERT_EQ(mp_int::add(nr.p(), one.p(), above.p()), mp_int::kOk);
        const int rBits = 28 * nr.v.used / 2;
        const std::vector<std::string> xs = {below.hex(),
                                             nr.hex(),
                                             above.hex(),
                                             g.value(2 * rBits + 28),
                                             g.value(std::min(3 * rBits, 16384)),
                                             g.value(6 * 28),
                                             "-" + g.value(rBits),
                                             "-" + nr.hex(),
                                             "0",
                                             g.value(g.bits(2 * rBits - 1))};
        for (const std::string &x : xs)
            for (const char *op : {"montreduce", "montreducecomba"})
                cases.push_back({op, {x, n}});
    }
    for (const char *op : {"montreduce", "montreducecomba"}) {
        cases.push_back({op, {"123456789abcdef0123", "10"}});
        cases.push_back({op, {"5", "-7"}});
    }
    checkAgainstPython(cases);
}

// A modulus with half its digits 2^28 - 1 but far from a power of two (2^k - d with d of about
// k bits) is reduced by Barrett, with Barrett's and Python's result.
TEST(MpIntOracle, CraftedEvenModulusTakesBarrett) {
    Gen g(5);
    mp_int crafted(80);
    crafted.used = 74;
    for (int i = 0; i < 74; ++i)
        crafted.digits[i] = static_cast<uint32_t>(g.below(1u << 28));
    crafted.digits[73] = 1u << 27; // 2072 bits, and 2^2072 - p is about 2^2071
    for (int i = 1; i <= 37; ++i)
        crafted.digits[i] = mp_int::kDigitMask;
    crafted.digits[0] &= ~1u;
    ASSERT_EQ(mp_int::isPow2MinusLarge(&crafted), 1);
    const std::string p = hexOf(&crafted);
    std::vector<Case> cases;
    for (int i = 0; i < 3; ++i) {
        const std::string base = g.value(2000 + static_cast<int>(g.below(72))), e = g.value(2048);
        cases.push_back({"exptmod", {base, e, p}});
        cases.push_back({"barrett", {base, e, p}});
    }
    checkAgainstPython(cases);
}

} // namespace
