// Big-integer representation, sign and error conventions, aliasing of outputs with inputs, wiping,
// size limits and the conversions' edge cases. Arithmetic at large is checked against Python in
// mpint_oracle_test.cpp.
#include "mpinttest.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/stringbuffer.h"

#include <functional>

using mpinttest::Num;
using sarvik::DataBuffer;
using sarvik::mp_int;
using sarvik::StringBuffer;

namespace {

// The largest value one digit can hold: 28 one bits. Digits sit in 32-bit words, so the top four
// bits of each word stay clear.
const uint32_t kMask = mp_int::kDigitMask;

TEST(MpInt, AllocationSizesAndDigitSetters) {
    mp_int byDefault, sized0(0), sized32(32);
    // The allocation counts digits, not bytes. Asking for 0 gives 64 and asking for 32 gives 96,
    // so a sized value has 64 spare digits here, while the default constructor starts with 32.
    EXPECT_EQ(byDefault.alloc, 32);
    EXPECT_EQ(sized0.alloc, 64);
    EXPECT_EQ(sized32.alloc, 96);
    mp_int copy(sized32); // the whole allocation, not just the digits in use
    EXPECT_EQ(copy.alloc, 96);

    mp_int a;
    // The setter keeps only the low 28 bits. 2^28 has none of them, so the result is a proper zero
    // with no digits in use.
    mp_int::setDigit(&a, 1u << 28);
    EXPECT_EQ(a.used, 0);
    // 2^29 - 1 has 29 one bits. Bit 28 is dropped rather than carried into a second digit, which
    // leaves kMask.
    mp_int::setDigit(&a, (1u << 29) - 1);
    EXPECT_EQ(a.used, 1);
    EXPECT_EQ(a.digits[0], kMask);
    // Unlike setDigit, this keeps all 32 bits by spreading them over two digits: the low 28 bits
    // give kMask and the remaining four give 15.
    ASSERT_EQ(mp_int::setUint32(&a, 0xFFFFFFFFu), mp_int::kOk);
    EXPECT_EQ(a.used, 2);
    EXPECT_EQ(a.digits[0], kMask);
    EXPECT_EQ(a.digits[1], 15u);
    EXPECT_EQ(mp_int::getLow32(&a), 0xFFFFFFFFu);
}

TEST(MpInt, ZeroIsNeverNegative) {
    Num minus5("-5"), r, q;
    ASSERT_EQ(mp_int::sub(minus5.p(), minus5.p(), r.p()), mp_int::kOk);
    EXPECT_EQ(r.v.used, 0);
    EXPECT_EQ(r.v.sign, 0);
    ASSERT_EQ(mp_int::addDigit(minus5.p(), 5, r.p()), mp_int::kOk);
    EXPECT_EQ(r.v.sign, 0);
    Num five("5"), zero;
    ASSERT_EQ(mp_int::subDigit(five.p(), 5, r.p()), mp_int::kOk);
    EXPECT_EQ(r.v.sign, 0);
    // The factors' signs differ, so a sign taken from them alone would give -0. The product has to
    // be checked for zero as well.
    ASSERT_EQ(mp_int::mul(minus5.p(), zero.p(), r.p()), mp_int::kOk);
    EXPECT_EQ(r.v.sign, 0);
    // The minus sign is read before any digit, so it can be applied only once the value is known
    // to be non-zero.
    ASSERT_EQ(mp_int::loadRadix(r.p(), "-0", 10), true);
    EXPECT_EQ(r.v.sign, 0);
    // A shift of -5 by one bit truncates towards zero: q = -2, r = -1.
    ASSERT_EQ(mp_int::shiftRightBits(minus5.p(), 1, q.p(), r.p()), mp_int::kOk);
    EXPECT_EQ(q.hex(), "-2");
    EXPECT_EQ(r.hex(), "-1");
}

TEST(MpInt, ComparisonsAndDigitShifts) {
    Num minus1("-1"), zero, one("1");
    EXPECT_EQ(mp_int::compare(minus1.p(), zero.p()), -1);
    EXPECT_EQ(mp_int::compare(one.p(), minus1.p()), 1);
    // Magnitudes ignore the sign, so 1 and -1 are equal here although the signed comparison above
    // orders them.
    EXPECT_EQ(mp_int::compareMagnitude(one.p(), minus1.p()), 0);
    EXPECT_EQ(mp_int::compareDigit(minus1.p(), 0), -1);
    EXPECT_EQ(mp_int::compareDigit(zero.p(), 0), 0);

    // Shifting zero up leaves zero digits in use; the next addition trims them away.
    ASSERT_EQ(mp_int::shiftDigitsUp(zero.p(), 3), mp_int::kOk);
    EXPECT_EQ(zero.v.used, 3);
    ASSERT_EQ(mp_int::add(zero.p(), one.p(), zero.p()), mp_int::kOk);
    EXPECT_EQ(zero.hex(), "1");

    Num v("123456789abcdef0123456789"); // 4 digits
    // A shift by no digits must leave the value alone. The next one, by all four digits, must
    // leave a normal zero with nothing in use.
    mp_int::shiftDigitsDown(v.p(), 0);
    EXPECT_EQ(v.hex(), "123456789abcdef0123456789");
    mp_int::shiftDigitsDown(v.p(), 4);
    EXPECT_EQ(v.v.used, 0);
    EXPECT_EQ(v.v.sign, 0);
}

// The secret form of the comparison answers as the plain one: for signs, for lengths that differ
// by a digit, and for numbers equal down to their lowest digit or first differing at the top.
TEST(MpInt, SecretComparisonAgrees) {
    // fffffff is the largest value of one digit and 10000000 the smallest that needs two, so this
    // pair crosses a digit boundary. The list also holds long neighbours and values that differ
    // only in sign.
    const char *values[] = {"0",
                            "1",
                            "-1",
                            "-2",
                            "fffffff",
                            "10000000",
                            "1fffffffffffffffffffffffffffffffffffffff",
                            "1fffffffffffffffffffffffffffffffffffffffe",
                            "2000000000000000000000000000000000000000",
                            "-1fffffffffffffffffffffffffffffffffffffff"};
    for (const char *x : values)
        for (const char *y : values) {
            // Both numbers are built afresh for each ordered pair, so even equal values are
            // compared from separate digit arrays.
            Num a(x), b(y);
            EXPECT_EQ(mp_int::compareSecret(a.p(), b.p()), mp_int::compare(a.p(), b.p())) << x << " " << y;
        }
    // Numbers of different allocations.
    mp_int big(200);
    Num small("ffff");
    ASSERT_EQ(mp_int::copyValue(small.p(), &big), mp_int::kOk);
    // Both argument orders are tried, because the number with the larger allocation may stand on
    // either side.
    EXPECT_EQ(mp_int::compareSecret(&big, small.p()), 0);
    EXPECT_EQ(mp_int::compareSecret(small.p(), &big), 0);
}

// Every output may be one of the inputs: each operation run with its output being the first or the
// second input gives the same value as with a separate output.
TEST(MpInt, OutputsMayBeInputs) {
    using Binary = std::function<int(const mp_int *, const mp_int *, mp_int *)>;
    // Each operation is brought to the same shape, two inputs and one output. For mod, invmod and
    // exptmod the second input is the modulus, and divide gets a null pointer for the result that
    // is not wanted.
    const std::vector<std::pair<const char *, Binary>> ops = {
        {"add", mp_int::add},
        {"sub", mp_int::sub},
        {"mul", mp_int::mul},
        {"mod", mp_int::mod},
        {"gcd", mp_int::gcd},
        {"lcm", mp_int::lcm},
        {"invmod", mp_int::invMod},
        {"quotient", [](const mp_int *a, const mp_int *b, mp_int *c) { return mp_int::divide(a, b, c, nullptr); }},
        {"remainder", [](const mp_int *a, const mp_int *b, mp_int *c) { return mp_int::divide(a, b, nullptr, c); }},
        {"exptmod 3",
         [](const mp_int *a, const mp_int *b, mp_int *c) {
             // Fixing the exponent turns the three-input power into an operation on two operands:
             // a^3 modulo b.
             Num e("3");
             return mp_int::exptMod(a, e.p(), b, c);
         }},
    };
    // Pairs reaching the column-wise, Karatsuba, Toom-3 and row-wise products.
    const std::string digits80(80 * 7, 'e'), digits400(400 * 7, 'd'), digits500(500 * 7, 'b');
    // Seven hexadecimal characters fill one 28-bit digit, so digits80 is exactly 80 digits and the
    // character put before it starts an 81st. The last pair sets 500 digits against a much shorter
    // number. The negative operand is first in one pair and second in another.
    const std::vector<std::pair<std::string, std::string>> operands = {
        {"-1234567890abcdef1234567", "fedcba987"},
        {"f" + digits80, "-d" + digits80},
        {"3" + digits400, "5" + digits400},
        {digits500, "1ffffffffffffffffffffffffffffffffffffffffffffffffffff1"},
    };
    for (const auto &op : ops)
        for (const auto &pair : operands) {
            SCOPED_TRACE(op.first);
            Num a(pair.first), b(pair.second), expected;
            // Some combinations fail by design: the second pair has a negative modulus, which
            // exptmod and invmod refuse. The status is therefore recorded here and the runs with a
            // shared output must return the same one.
            const int rc = op.second(a.p(), b.p(), expected.p());
            // The shared operands get their own copies because the calls overwrite them. a and b
            // are only read, so they still hold the pair's values for the second call.
            Num intoA(pair.first), intoB(pair.second);
            EXPECT_EQ(op.second(intoA.p(), b.p(), intoA.p()), rc);
            EXPECT_EQ(op.second(a.p(), intoB.p(), intoB.p()), rc);
            // After an error the output has no agreed value, so only the status codes are
            // compared.
            if (rc != mp_int::kOk) continue;
            EXPECT_EQ(intoA.hex(), expected.hex());
            EXPECT_EQ(intoB.hex(), expected.hex());
        }
    // Squaring has a single input and does not fit the table above, so it is checked on its own.
    Num a("-fedcba9876543210fedcba9876543210"), expected;
    ASSERT_EQ(mp_int::sqr(a.p(), expected.p()), mp_int::kOk);
    ASSERT_EQ(mp_int::sqr(a.p(), a.p()), mp_int::kOk);
    EXPECT_EQ(a.hex(), expected.hex());
}

// A short result written over a long value leaves every digit above `used` zero, which loading
// bytes and the column products rely on.
TEST(MpInt, DigitsAboveUsedStayZero) {
    Num small("ffff");
    for (auto op : {mp_int::mul, mp_int::add, mp_int::sub}) {
        // 300 hexadecimal characters are 1200 bits, or 43 digits. The product ffff * ffff =
        // fffe0001 uses two of them, the sum 1fffe one and the difference none, so the old digits
        // above must be cleared. A new long value is made for each operation.
        Num c(std::string(300, 'f'));
        ASSERT_EQ(op(small.p(), small.p(), c.p()), mp_int::kOk);
        for (int i = c.v.used; i < c.v.alloc; ++i)
            ASSERT_EQ(c.v.digits[i], 0u) << i;
    }
}

// Digit arrays are wiped before they are released, when a value is destroyed and when it grows.
const uint32_t *g_watched = nullptr;
// This is the whole allocation, not the digits in use, so stale digits above `used` would be
// noticed too.
int g_watchedWords = 0;
bool g_watchedWasWiped = false;
// Kept apart from the wiped flag so that an array never released is told apart from one released
// with its digits intact.
bool g_watchedReleased = false;

// The observer is a plain function that gets only the block's address, so what to look for and
// what was found are kept in globals. It reads the digits, so it must be called while the block is
// still valid memory.
void watchRelease(const void *block) {
    // Other blocks may be released in the meantime. Only the array being watched may change the
    // flags.
    if (block != g_watched) return;
    g_watchedReleased = true;
    g_watchedWasWiped = true;
    for (int i = 0; i < g_watchedWords; ++i)
        g_watchedWasWiped = g_watchedWasWiped && g_watched[i] == 0;
}

TEST(MpInt, DigitsAreWipedWhenReleased) {
    sarvik::setFreeObserverForTests(watchRelease);
    {
        Num secret("123456789abcdef123456789abcdef");
        // The address has to be noted before growing, since growth replaces the array that
        // `digits` points to.
        g_watched = secret.v.digits;
        g_watchedWords = secret.v.alloc;
        g_watchedReleased = false;
        ASSERT_TRUE(mp_int::growDigits(secret.p(), 1000));
        EXPECT_TRUE(g_watchedReleased);
        EXPECT_TRUE(g_watchedWasWiped) << "old array after growth";
        EXPECT_EQ(secret.hex(), "123456789abcdef123456789abcdef");
        g_watched = secret.v.digits;
        g_watchedWords = secret.v.alloc;
        // Without this reset, the release seen during growth would satisfy the check after the
        // scope, even if the destructor released nothing.
        g_watchedReleased = false;
    }
    // The closing brace above has destroyed the value, so its last array must have passed through
    // the observer by now.
    EXPECT_TRUE(g_watchedReleased);
    EXPECT_TRUE(g_watchedWasWiped) << "array of a destroyed value";
    // The observer is global, so it is removed before other tests run, when g_watched no longer
    // points to a live array.
    sarvik::setFreeObserverForTests(nullptr);
}

TEST(MpInt, DivisionSignsAndErrors) {
    struct Row {
        const char *a, *b, *q, *r, *mod;
    };
    // Division truncates towards zero and its remainder takes the sign of a, while mod takes the
    // sign of b. For -7 and 2: q = -3, r = -1, and mod adds b to give 1. For 7 and -2: r = 1 and
    // mod gives 1 - 2 = -1.
    const Row rows[] = {
        {"-7", "2", "-3", "-1", "1"}, {"7", "-2", "-3", "1", "-1"}, {"5", "7", "0", "5", "5"},
        {"-7", "3", "-2", "-1", "2"}, {"6", "-3", "-2", "0", "0"}, // a zero remainder stays zero
    };
    for (const Row &row : rows) {
        Num a(row.a), b(row.b), q, r, m;
        ASSERT_EQ(mp_int::divide(a.p(), b.p(), q.p(), r.p()), mp_int::kOk);
        EXPECT_EQ(q.hex(), row.q) << row.a << " / " << row.b;
        EXPECT_EQ(r.hex(), row.r) << row.a << " / " << row.b;
        ASSERT_EQ(mp_int::mod(a.p(), b.p(), m.p()), mp_int::kOk);
        EXPECT_EQ(m.hex(), row.mod) << row.a << " mod " << row.b;
    }
    // The outputs start with recognisable values, so a failed division that wrote to the quotient
    // would show.
    Num seven("7"), zero, q("abc"), r("def");
    EXPECT_EQ(mp_int::divide(seven.p(), zero.p(), q.p(), r.p()), mp_int::kErrVal);
    EXPECT_EQ(q.hex(), "abc"); // untouched
    EXPECT_EQ(mp_int::mod(seven.p(), zero.p(), r.p()), mp_int::kErrVal);
    EXPECT_EQ(mp_int::mulMod(seven.p(), seven.p(), zero.p(), r.p()), mp_int::kErrVal);
    uint32_t rem = 99;
    EXPECT_EQ(mp_int::divDigit(seven.p(), 0, q.p(), &rem), mp_int::kErrVal);
    Num minus7("-7");
    ASSERT_EQ(mp_int::divDigit(minus7.p(), 2, q.p(), &rem), mp_int::kOk);
    EXPECT_EQ(q.hex(), "-3");
    EXPECT_EQ(rem, 1u); // the remainder of the magnitude
    // 2^28 is the smallest number of two digits, yet its third fits in one: 3 * 5555555 = fffffff,
    // which leaves 1.
    Num twoTo28("10000000");
    ASSERT_EQ(mp_int::divBy3(twoTo28.p(), q.p(), &rem), mp_int::kOk);
    EXPECT_EQ(q.hex(), "5555555");
    EXPECT_EQ(rem, 1u);
}

TEST(MpInt, ModularEdgeCases) {
    struct Row {
        const char *op, *a, *b, *m;
        int rc;
        const char *result;
    };
    // The inverses can be checked by hand: 3 * 5 = 15 is 1 modulo 7, 3 * 3 = 9 is 1 modulo 8, and
    // -3 is 4 modulo 7, with 4 * 2 = 8. Operands that share a factor with the modulus have no
    // inverse, even when larger than it, as 16 is for 8.
    const Row rows[] = {
        {"exptmod", "5", "0", "1", mp_int::kOk, "0"}, // x^0 mod 1 is 0: everything is 0 modulo 1
        {"exptmod", "5", "0", "17", mp_int::kOk, "1"},
        {"exptmod", "3", "-1", "7", mp_int::kOk, "5"}, // a negative exponent inverts first
        {"exptmod", "2", "-1", "4", mp_int::kErrVal, ""},
        {"exptmod", "2", "5", "0", mp_int::kErrVal, ""},
        {"exptmod", "2", "5", "-7", mp_int::kErrVal, ""},
        {"invmod", "3", "", "7", mp_int::kOk, "5"},
        {"invmod", "3", "", "8", mp_int::kOk, "3"},
        {"invmod", "-3", "", "7", mp_int::kOk, "2"}, // in [0, m) for negative values too
        {"invmod", "2", "", "4", mp_int::kErrVal, ""},
        {"invmod", "0", "", "7", mp_int::kErrVal, ""}, // no inverse, and no endless loop
        {"invmod", "16", "", "8", mp_int::kErrVal, ""},
        {"invmod", "5", "", "1", mp_int::kOk, "0"},
        {"invmod", "3", "", "0", mp_int::kErrVal, ""},
        {"invmod", "3", "", "-7", mp_int::kErrVal, ""},
        {"gcd", "0", "-c", "", mp_int::kOk, "c"},
        {"lcm", "4", "-6", "", mp_int::kOk, "c"},
        {"lcm", "0", "0", "", mp_int::kErrVal, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.op) + " " + row.a + " " + row.b + " " + row.m);
        // An empty field marks an operand the operation does not take; it becomes 0 and is not
        // passed on.
        Num a(row.a), b(*row.b ? row.b : "0"), m(*row.m ? row.m : "0"), r;
        const std::string op = row.op;
        // Any name other than the three tested here runs lcm, so a new operation in the table
        // needs its own branch.
        const int rc = op == "exptmod"  ? mp_int::exptMod(a.p(), b.p(), m.p(), r.p())
                       : op == "invmod" ? mp_int::invMod(a.p(), m.p(), r.p())
                       : op == "gcd"    ? mp_int::gcd(a.p(), b.p(), r.p())
                                        : mp_int::lcm(a.p(), b.p(), r.p());
        EXPECT_EQ(rc, row.rc);
        if (rc == mp_int::kOk) {
            EXPECT_EQ(r.hex(), row.result);
        }
    }
    uint32_t rho = 0;
    Num even("10"), one("1");
    // The constant comes from an inverse modulo a power of two, which an even number does not
    // have.
    EXPECT_EQ(mp_int::montgomeryRho(even.p(), &rho), mp_int::kErrVal);
    ASSERT_EQ(mp_int::montgomeryRho(one.p(), &rho), mp_int::kOk);
    // rho is -1/m modulo 2^28. For m = 1 that is -1, which is kMask: 1 * kMask + 1 = 2^28.
    EXPECT_EQ(rho, kMask);
}

// Returns a copy, since the buffer dies with the function. It uses EXPECT because googletest's
// ASSERT macros can only be used in functions returning void.
std::vector<uint8_t> bigEndianBytes(const mp_int *a) {
    DataBuffer db;
    EXPECT_TRUE(mp_int::appendBigEndian(a, db));
    return std::vector<uint8_t>(db.getData(), db.getData() + db.getSize());
}

TEST(MpInt, BytesAndSshMpint) {
    const uint8_t padded[] = {0, 0, 1, 0};
    Num v;
    ASSERT_TRUE(mp_int::loadBigEndian(v.p(), padded, 4));
    EXPECT_EQ(v.hex(), "100");
    EXPECT_EQ(bigEndianBytes(v.p()), (std::vector<uint8_t>{1, 0}));
    // No bytes at all load as zero, replacing the 100 held before, and zero is written back as no
    // bytes.
    ASSERT_TRUE(mp_int::loadBigEndian(v.p(), padded, 0));
    EXPECT_TRUE(bigEndianBytes(v.p()).empty());

    Num f4("10001");
    EXPECT_EQ(mp_int::byteCount(f4.p()), 3);
    // toBigEndian takes no length, so the caller must provide byteCount bytes: 10001 has 17 bits
    // and needs three.
    uint8_t out[3] = {};
    ASSERT_EQ(mp_int::toBigEndian(f4.p(), out), mp_int::kOk);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{1, 0, 1}));

    // An SSH mpint is signed, so 80, whose top bit is set, gets a zero byte in front to stay
    // positive, while 7f needs none. Zero has an empty body. The sign is not written: -80 gives
    // the same bytes as 80.
    const struct {
        const char *value;
        std::vector<uint8_t> body;
    } ssh[] = {{"80", {0, 0x80}}, {"7f", {0x7f}}, {"0", {}}, {"-80", {0, 0x80}}};
    for (const auto &row : ssh) {
        Num n(row.value);
        DataBuffer db;
        ASSERT_TRUE(mp_int::appendSshMpintBody(n.p(), db));
        EXPECT_EQ(std::vector<uint8_t>(db.getData(), db.getData() + db.getSize()), row.body) << row.value;
    }
}

// The fixed-size forms keep leading zeros both ways, refuse a value wider than the bytes or negative,
// and leave a number whose used count is right, so the other operations work on what they load.
TEST(MpInt, FixedSizeBytes) {
    const std::string ones521 = "1ff" + std::string(128, 'f'); // 2^521 - 1
    // 2^521 - 1 needs 66 bytes, as 65 hold only 520 bits; its top byte is then 01. Zero is the
    // only value that fits in no bytes.
    const struct {
        std::string value;
        int n;
        bool fits;
        std::string bytes;
    } rows[] = {
        {"0", 4, true, "00000000"},
        {"1", 4, true, "00000001"},
        {"ffffffff", 4, true, "ffffffff"},
        {"100000000", 4, false, ""},
        {"-1", 4, false, ""},
        {"0", 0, true, ""},
        {"1", 0, false, ""},
        // A digit boundary (28 bits) inside the bytes, and the top digit cut by them.
        {"fffffff", 4, true, "0fffffff"},
        {"10000000", 4, true, "10000000"},
        {"1ffffffffffffff", 7, false, ""},
        {"ffffffffffffff", 7, true, "ffffffffffffff"},
        {ones521, 66, true, "0" + ones521},
        {ones521, 65, false, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value + " in " + std::to_string(row.n));
        Num v(row.value);
        // The extra byte shows a write past the requested size. It also keeps the vector
        // non-empty, so data() points to real storage when n is 0.
        std::vector<uint8_t> out(row.n + 1, 0xee);
        ASSERT_EQ(mp_int::toFixedBigEndian(v.p(), out.data(), row.n), row.fits);
        if (!row.fits) continue;
        EXPECT_EQ(testsupport::toHex(out.data(), row.n), row.bytes);
        EXPECT_EQ(out[row.n], 0xee);
        Num back;
        ASSERT_TRUE(mp_int::loadFixedBigEndian(back.p(), out.data(), row.n));
        // hex() drops leading zeros, so this alone would also match a number that counts empty top
        // digits as used.
        EXPECT_EQ(back.hex(), v.hex());
        EXPECT_EQ(mp_int::compare(back.p(), v.p()), 0);
        EXPECT_EQ(mp_int::isZero(back.p()), row.value == "0");
    }
}

TEST(MpInt, RadixTextEdgeCases) {
    // Digit values run 0-9, A-Z, a-z, then + and /, so z is 61 (3d) and "+/" is 62 * 64 + 63 =
    // 4031 (fbf). A first character that is no digit in the radix, such as the space, still
    // succeeds and gives 0.
    const struct {
        const char *text;
        int radix;
        bool ok;
        const char *hex;
    } reads[] = {
        {"ff", 16, true, "ff"},  {"FF", 16, true, "ff"},   {"12x4", 10, true, "c"}, // stops at x
        {" 12", 10, true, "0"},  {"z", 62, true, "3d"},    {"z", 36, true, "0"},    // no folding from 36 on
        {"+/", 64, true, "fbf"}, {"-1010", 2, true, "-a"}, {"12", 65, false, "0"},  {"12", 1, false, "0"},
    };
    for (const auto &row : reads) {
        // Starting from a non-zero value shows that a refused radix or a text without digits
        // clears the number.
        Num v("77");
        EXPECT_EQ(mp_int::loadRadix(v.p(), row.text, row.radix), row.ok) << row.text;
        EXPECT_EQ(v.hex(), row.hex) << row.text << " radix " << row.radix;
    }
    // Digits are written in upper case, and a radix outside 2 to 64 is refused with nothing
    // appended.
    const struct {
        const char *hex;
        int radix;
        int rc;
        const char *text;
    } writes[] = {
        {"ff", 16, mp_int::kOk, "FF"}, {"-a", 2, mp_int::kOk, "-1010"}, {"0", 10, mp_int::kOk, "0"},
        {"5", 1, mp_int::kErrVal, ""}, {"5", 65, mp_int::kErrVal, ""},
    };
    for (const auto &row : writes) {
        Num v(row.hex);
        StringBuffer sb;
        EXPECT_EQ(mp_int::appendRadix(v.p(), sb, row.radix), row.rc) << row.hex;
        EXPECT_STREQ(sb.getString(), row.text);
    }
}

TEST(MpInt, Base64Forms) {
    Num v;
    for (const char *text : {"AQAB", "  AQAB\t", "AQAB=="}) {
        ASSERT_TRUE(mp_int::loadBase64Url(v.p(), text)) << text;
        EXPECT_EQ(v.hex(), "10001");
    }
    // Two characters carry 12 bits: the first eight make the byte 01 and the last four are
    // dropped.
    ASSERT_TRUE(mp_int::loadBase64Url(v.p(), "AQ"));
    EXPECT_EQ(v.hex(), "1");
    // In the URL alphabet _ is 63 and - is 62; with 8 as 60 the 18 bits give the bytes ff ef and
    // two spare bits.
    ASSERT_TRUE(mp_int::loadBase64Url(v.p(), "_-8"));
    EXPECT_EQ(v.hex(), "ffef");
    // Text with nothing left after trimming is an error, not zero.
    EXPECT_FALSE(mp_int::loadBase64Url(v.p(), "   "));
    ASSERT_TRUE(mp_int::loadBase64(v.p(), "AQAB"));
    EXPECT_EQ(v.hex(), "10001");
    EXPECT_FALSE(mp_int::loadBase64(v.p(), ""));
    EXPECT_FALSE(mp_int::loadBase64(v.p(), "!!"));

    StringBuffer sb;
    // Loaded again because the refused texts above may have changed v.
    ASSERT_TRUE(mp_int::loadBase64(v.p(), "AQAB"));
    ASSERT_TRUE(mp_int::appendBase64(v.p(), sb));
    EXPECT_STREQ(sb.getString(), "AQAB");
    Num zero;
    // Zero has no bytes to encode, so writing it fails, just as loading an empty text does.
    EXPECT_FALSE(mp_int::appendBase64(zero.p(), sb));
}

// Sizes from outside are bounded before anything is allocated or computed.
TEST(MpInt, LoadedNumbersAreBoundedInSize) {
    const int maxBytes = mp_int::kMaxLoadBits / 8;
    std::vector<uint8_t> bytes(static_cast<size_t>(maxBytes) + 1, 0xff);
    Num v;
    EXPECT_FALSE(mp_int::loadBigEndian(v.p(), bytes.data(), static_cast<int64_t>(bytes.size())));
    EXPECT_EQ(v.v.used, 0);
    EXPECT_TRUE(mp_int::loadBigEndian(v.p(), bytes.data(), maxBytes));
    // All bits of ff are set, so the count reaches the limit exactly.
    EXPECT_EQ(mp_int::bitCount(v.p()), mp_int::kMaxLoadBits);
    // The array is still one byte too long, but only maxBytes of it now matter.
    bytes[0] = 0; // leading zeros do not count
    EXPECT_TRUE(mp_int::loadBigEndian(v.p(), bytes.data(), static_cast<int64_t>(bytes.size())));

    const std::string atLimit(mp_int::kMaxLoadBits / 4, 'f');
    EXPECT_TRUE(mp_int::loadRadix(v.p(), atLimit.c_str(), 16));
    EXPECT_TRUE(mp_int::loadRadix(v.p(), ("0000" + atLimit).c_str(), 16));
    // The leading 1 adds a single bit above the limit. The refusal must also clear v, which holds
    // the number loaded just before.
    EXPECT_FALSE(mp_int::loadRadix(v.p(), ("1" + atLimit).c_str(), 16));
    EXPECT_EQ(v.v.used, 0);
    // About a million nines would need some 3.5 million bits.
    const std::string hugeDecimal(1 << 20, '9');
    EXPECT_FALSE(mp_int::loadRadix(v.p(), hugeDecimal.c_str(), 10));

    EXPECT_TRUE(mp_int::loadRandom(v.p(), maxBytes));
    EXPECT_FALSE(mp_int::loadRandom(v.p(), maxBytes + 1));
}

TEST(MpInt, RandomValuesComeFromTheGenerator) {
    Num a, b;
    ASSERT_TRUE(mp_int::loadRandom(a.p(), 32));
    ASSERT_TRUE(mp_int::loadRandom(b.p(), 32));
    // The top bits are random too, so the value may be shorter than 256 bits but never longer.
    EXPECT_LE(mp_int::bitCount(a.p()), 256);
    EXPECT_GT(mp_int::bitCount(a.p()), 200); // 2^-56 chance of a false failure
    EXPECT_NE(mp_int::compare(a.p(), b.p()), 0);
    EXPECT_EQ(a.v.sign, 0);
}

} // namespace
