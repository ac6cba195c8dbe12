// StringBuffer encodings, placeholders and de-scrambling; the scrambling side is written in Python
// (hashlib's MD5) from the format's description.
#include "common/codectest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

using namespace sarvik;
using namespace codectest;

namespace {

// Python: the permutation from the length and byte sum, applied in the opposite order to the
// de-scrambler; input records are hex, output records are the scrambled bytes.
const char kScrambler[] = "import sys, hashlib\n"
                          "def perm(t):\n"
                          "    n = len(t); v = (sum(t) * n) & (2**64 - 1)\n"
                          "    d = hashlib.md5(v.to_bytes(8, 'little')).digest()\n"
                          "    p = list(range(n)); c = 0\n"
                          "    for i in range(n):\n"
                          "        c = (c + d[i % 16] + p[i]) % n\n"
                          "        p[i], p[c] = p[c], p[i]\n"
                          "    return p\n"
                          "for line in sys.stdin:\n"
                          "    t = bytearray(bytes.fromhex(line))\n"
                          "    if len(t) >= 2:\n"
                          "        p = perm(t)\n"
                          "        for j in range(len(t)):\n"
                          "            t[j], t[p[j]] = t[p[j]], t[j]\n"
                          "    print(bytes(t).hex())\n";

// The whole list goes through one Python run, a hex record per string, so that line feeds inside
// the random bytes cannot split a record. The results come back in input order, which lets callers
// pair them by index.
std::vector<std::string> scramble(const std::vector<std::string> &plain) {
    return hexLines(python(kScrambler, hexRecords(plain)));
}

} // namespace

TEST(StringBufferEncode, UnscrambleUndoesTheScrambler) {
    std::vector<std::string> plain;
    // Blobs holding a NUL are left out because scrambling may move that byte to the end, and
    // appendN drops trailing NULs, so the buffer would start out shorter than the scrambled text.
    for (const std::string &b : randomBlobs(5, 60, 300))
        if (b.find('\0') == std::string::npos) plain.push_back(b);
    // Two bytes is the shortest text the scrambler permutes. Here the byte sum 97 + 98 = 195 times
    // the length 2 gives 390 as the input of the MD5.
    plain.push_back("ab");
    const std::vector<std::string> scrambled = scramble(plain);
    ASSERT_EQ(scrambled.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        StringBuffer sb;
        EXPECT_TRUE(sb.appendN(scrambled[i].data(), scrambled[i].size()));
        sb.unscramble();
        EXPECT_EQ(text(sb), plain[i]);
    }
    // A single byte has nothing to swap with, so it must come back as it went in.
    StringBuffer one("x");
    one.unscramble();
    EXPECT_EQ(text(one), "x");
}

TEST(StringBufferEncode, ScrambledLiterals) {
    const std::string message = "Caf\xC3\xA9 closed: 42";
    StringBuffer b64;
    EXPECT_TRUE(b64.appendBase64(message.data(), static_cast<uint32_t>(message.size())));
    // Base64 goes on first and scrambling second. The 16 message bytes become 24 Base64
    // characters, so the scrambled literal holds no NUL and survives being passed as a C string.
    const std::string literal = scramble({text(b64)})[0];

    StringBuffer sb("> ");
    // The decoded message is added after the text already there, so the leading "> " has to
    // survive.
    EXPECT_TRUE(sb.appendUnscrambled(literal.c_str()));
    EXPECT_EQ(text(sb), "> " + message);
    EXPECT_TRUE(sb.containsUnscrambled(literal.c_str()));
    StringBuffer other("nothing here");
    EXPECT_FALSE(other.containsUnscrambled(literal.c_str()));
    EXPECT_FALSE(other.containsUnscrambled(nullptr));

    XString x(literal.c_str());
    EXPECT_TRUE(x.unscramble());
    EXPECT_TRUE(x.equalsUtf8(message.c_str()));
    XString empty;
    EXPECT_TRUE(empty.unscramble());
    EXPECT_TRUE(empty.isEmpty());

    _svLogger log;
    EXPECT_TRUE(log.logScrambledError(literal.c_str()));
    EXPECT_TRUE(log.logScrambledInfo(literal.c_str()));
    StringBuffer t;
    log.getLogText(t);
    EXPECT_TRUE(t.contains(message.c_str())) << t.getString();
    // With null logging pushed the call must still return true, even though this text did not come
    // from scramble().
    log.pushNullLogging(true);
    EXPECT_TRUE(log.logScrambledError("anything"));
}

TEST(StringBufferEncode, DecodeBinaryByName) {
    StringBuffer b64("TWFu"), hexText("4D616E");
    DataBuffer out;
    _svLogger log;
    // Both decodes append to the same buffer: TWFu and 4D616E each stand for the three bytes of
    // "Man", hence "ManMan" below.
    EXPECT_TRUE(b64.decodeBinary("base64", out, log));
    EXPECT_TRUE(hexText.decodeBinary("Hexadecimal", out, log));
    EXPECT_EQ(bytesOf(out), "ManMan");
    EXPECT_EQ(text(b64), "TWFu"); // the text itself is left alone
    EXPECT_FALSE(b64.decodeBinary("rot13", out, log));
    StringBuffer t;
    log.getLogText(t);
    EXPECT_TRUE(t.contains("Unrecognized binary encoding"));
    EXPECT_TRUE(t.contains("binaryEncodingName"));
    EXPECT_TRUE(t.contains("rot13"));
}

TEST(StringBufferEncode, ReplaceVariables) {
    _svHashMap *map = _svHashMap::createNewObject(0);
    ASSERT_NE(map, nullptr);
    map->hashInsertString("a", "1");
    map->hashInsertString("b", "x y");
    const struct {
        const char *in, *out;
        // Passed on as the second argument of replaceVariables. In these rows 0 inserts the value
        // as it is, while 4 turns the space of "x y" into %20.
        int kind;
    } cases[] = {
        {"{$a}{$b}", "1x y", 0},
        {"[{$missing}]", "[]", 0},           // a key not in the map drops the placeholder
        {"{$a} {$b", "1 {$b", 0},            // no closing brace: the rest stays
        {"{a} {$.a} {$z.b}", "{a}  x y", 0}, // "{$x.k}" looks up k; a key of ".a" is not "a"
        {"{$b}", "x%20y", 4},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        StringBuffer sb(c.in);
        EXPECT_TRUE(sb.replaceVariables(*map, c.kind));
        EXPECT_EQ(text(sb), c.out) << c.in;
    }
    // A long text with many placeholders.
    std::string longIn, longOut;
    // Each round shrinks from 10 bytes to 7, so the text goes from 5000 bytes to 3500 and
    // positions drift further from the input with every replacement.
    for (int i = 0; i < 500; ++i) {
        longIn += "text {$a} ";
        longOut += "text 1 ";
    }
    StringBuffer sb(longIn.c_str());
    EXPECT_TRUE(sb.replaceVariables(*map, 0));
    EXPECT_EQ(text(sb), longOut);
    delete map;
}
