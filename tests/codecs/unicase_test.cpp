// The Unicode 5.0 case tables: their bucket layout and every pair against the Unicode data.
#include <fstream>
#include <set>
#include <sstream>

#include "common/testsupport.h"
#include "sdk/codecs/unicase_data.h"

using sarvik::CaseTable;

namespace {

using Pairs = std::set<std::pair<uint16_t, uint16_t>>;

// The pairs of a table, checking its layout on the way: bucket k holds keys = k mod 100 in ascending
// order, and nothing follows the first 0 key.
Pairs pairsOf(const CaseTable &table, int *largestBucket) {
    Pairs pairs;
    *largestBucket = 0;
    for (int k = 0; k < sarvik::kCaseBuckets; ++k) {
        int n = 0;
        while (n < sarvik::kCaseBucketSlots && table[k][n][0] != 0) {
            EXPECT_EQ(table[k][n][0] % 100, k);
            EXPECT_NE(table[k][n][1], 0);
            if (n > 0) {
                EXPECT_LT(table[k][n - 1][0], table[k][n][0]) << "bucket " << k;
            }
            pairs.emplace(table[k][n][0], table[k][n][1]);
            ++n;
        }
        for (int rest = n; rest < sarvik::kCaseBucketSlots; ++rest)
            EXPECT_EQ(table[k][rest][0] | table[k][rest][1], 0) << "bucket " << k;
        *largestBucket = std::max(*largestBucket, n);
    }
    return pairs;
}

std::string hexPairs(const Pairs &pairs) {
    std::ostringstream s;
    for (const auto &[k, v] : pairs)
        s << std::hex << k << " " << v << "\n";
    return s.str();
}

} // namespace

TEST(CaseTables, PairCountsAndBucketMaxima) {
    int largest = 0;
    EXPECT_EQ(pairsOf(sarvik::lowerCaseExceptions, &largest).size(), 809u);
    EXPECT_EQ(largest, 16);
    EXPECT_EQ(pairsOf(sarvik::upperCaseExceptions, &largest).size(), 844u);
    EXPECT_EQ(largest, 15);
}

TEST(CaseTables, LookupFindsPairsAndLeavesOthersAlone) {
    const struct {
        const CaseTable &table;
        char16_t in, out;
    } cases[] = {
        {sarvik::lowerCaseExceptions, 0x2C00, 0x2C30}, // Glagolitic, only in the table
        {sarvik::lowerCaseExceptions, 0x0041, 0x0061}, // letters the range rules handle are there too
        {sarvik::lowerCaseExceptions, 0x0370, 0x0370}, // added after Unicode 5.0
        {sarvik::lowerCaseExceptions, 0x1E9E, 0x1E9E}, // capital sharp s: Unicode 5.1
        {sarvik::lowerCaseExceptions, 0x01C5, 0x01C5}, // title case has no entry
        {sarvik::lowerCaseExceptions, 0x0000, 0x0000},
        {sarvik::upperCaseExceptions, 0x1F80, 0x1F88},
        {sarvik::upperCaseExceptions, 0x00FF, 0x0178},
        {sarvik::upperCaseExceptions, 0x0250, 0x0250}, // its capital U+2C6F came in 5.1
        {sarvik::upperCaseExceptions, 0x24D0, 0x24D0}, // circled letters are not Ll
    };
    for (const auto &c : cases)
        EXPECT_EQ(sarvik::lookupCaseException(c.table, c.in), c.out) << std::hex << int(c.in);
}

// Every pair against Perl's Unicode character data, filtered to what existed in Unicode 5.0.
TEST(CaseTables, AgreeWithTheUnicodeCharacterDatabase) {
    if (!testsupport::haveProgram("perl")) SKIP_OR_FAIL() << "perl is not installed";
    int rc = -1;
    std::istringstream in(
        testsupport::runCommand("perl '" SARVIK_SOURCE_DIR "/scripts/gen/unicase.pl' pairs 2>&1", &rc));
    if (rc == 77) SKIP_OR_FAIL() << in.str();
    ASSERT_EQ(rc, 0) << in.str();
    Pairs lower, upper;
    std::string which, key, value;
    while (in >> which >> key >> value)
        (which == "lower" ? lower : upper).emplace(std::stoi(key, nullptr, 16), std::stoi(value, nullptr, 16));
    int largest = 0;
    EXPECT_EQ(hexPairs(pairsOf(sarvik::lowerCaseExceptions, &largest)), hexPairs(lower));
    EXPECT_EQ(hexPairs(pairsOf(sarvik::upperCaseExceptions, &largest)), hexPairs(upper));
}

// A second, independent reading: Python's Unicode database agrees on each pair's category and
// mapping (Python has a later Unicode, which keeps every 5.0 case pair).
TEST(CaseTables, PairsAgreeWithPythonsUnicodeData) {
    if (!testsupport::haveProgram("python3")) SKIP_OR_FAIL() << "python3 is not installed";
    testsupport::TempDir dir;
    int largest = 0;
    std::ofstream(dir.file("lower")) << hexPairs(pairsOf(sarvik::lowerCaseExceptions, &largest));
    std::ofstream(dir.file("upper")) << hexPairs(pairsOf(sarvik::upperCaseExceptions, &largest));
    const std::string script = "import sys, unicodedata as u\n"
                               "bad = []\n"
                               "for name, cat, f in (('lower', 'Lu', str.lower), ('upper', 'Ll', str.upper)):\n"
                               "    for line in open(sys.argv[1] + '/' + name):\n"
                               "        k, v = (chr(int(x, 16)) for x in line.split())\n"
                               "        full = f(k)\n"
                               "        if u.category(k) != cat or (len(full) == 1 and full != v):\n"
                               "            bad.append(line.strip())\n"
                               "print(' | '.join(bad))\n";
    std::ofstream(dir.file("check.py")) << script;
    int rc = -1;
    const std::string out = testsupport::runCommand("python3 '" + dir.file("check.py") + "' '" + dir.path() + "'", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\n");
}
