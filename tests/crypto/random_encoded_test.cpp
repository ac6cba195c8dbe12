// Random bytes in an encoding, and the entropy import and export of the process-wide generator
// and of the PRNG objects.
#include "common/codectest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/crypto/random/randomgen.h"

using namespace sarvik;
using namespace codectest;

TEST(RandomEncoded, Encodings) {
    StringBuffer out("x");
    EXPECT_TRUE(genRandomEncoded(16, "hex", out));
    EXPECT_EQ(out.getSize(), 33u);
    EXPECT_TRUE(genRandomEncoded(0, "base64", out));
    EXPECT_EQ(out.getSize(), 33u);
    StringBuffer b64;
    EXPECT_TRUE(genRandomEncoded(30, "base64", b64));
    EXPECT_EQ(b64.getSize(), 40u);
    StringBuffer bad("keep");
    EXPECT_FALSE(genRandomEncoded(4, "no-such-encoding", bad));
}

TEST(RandomEncoded, ProcessGeneratorEntropy) {
    StringBuffer a, b;
    ASSERT_TRUE(r250ExportEntropy(a));
    ASSERT_TRUE(r250ExportEntropy(b));
    EXPECT_EQ(a.getSize(), 44u);
    EXPECT_EQ(text(a), text(b)); // no draw in between
    DataBuffer drawn;
    ASSERT_TRUE(genRandomBytesDb(8, drawn));
    ASSERT_TRUE(r250ExportEntropy(b));
    EXPECT_NE(text(a), text(b));

    _svLogger log;
    EXPECT_TRUE(r250ImportEntropy(a.getString(), log));
    ASSERT_TRUE(r250ExportEntropy(b));
    EXPECT_NE(text(a), text(b)); // the import was mixed in
    EXPECT_FALSE(r250ImportEntropy("", log));
    EXPECT_FALSE(r250ImportEntropy(nullptr, log));
    StringBuffer t;
    log.getLogText(t);
    EXPECT_TRUE(t.contains("Failed to import base64 entropy for R250"));

    _svPrngR250 handle;
    StringBuffer viaHandle("stale");
    EXPECT_TRUE(handle.exportEntropy(viaHandle, log));
    EXPECT_EQ(viaHandle.getSize(), 44u);
    EXPECT_TRUE(handle.importEntropy(viaHandle, log));
    _svPrng base;
    StringBuffer none("stale");
    EXPECT_FALSE(base.exportEntropy(none, log));
    EXPECT_TRUE(none.isEmpty());
    EXPECT_FALSE(base.importEntropy(viaHandle, log));
}

namespace {

void seeded(_svPrngFortuna &f, uint8_t fill) {
    LogNull log;
    f.resetPrng(log);
    const std::vector<uint8_t> event(32, fill);
    f.addEntropy(event.data(), 32, log);
    EXPECT_TRUE(f.reseed(log));
}

std::string draw(_svPrngFortuna &f, unsigned n) {
    DataBuffer out;
    LogNull log;
    EXPECT_TRUE(f.genRandom(n, out, log));
    return bytesOf(out);
}

} // namespace

TEST(RandomEncoded, FortunaImportExport) {
    LogNull log;
    _svPrngFortuna a, b;
    seeded(a, 1);
    seeded(b, 1);
    const uint8_t more[32] = {7};
    a.addEntropy(more, 32, log); // pools 0 and 1 now hold entropy
    b.addEntropy(more, 32, log);
    StringBuffer exported;
    EXPECT_TRUE(a.exportEntropy(exported, log));
    DataBuffer raw;
    decodeBase64(exported.getString(), exported.getSize(), raw);
    EXPECT_EQ(raw.getSize(), 64u);
    // The exported pools continue from their digests: a's later output differs from b's.
    for (int i = 0; i < 9; ++i) {
        draw(a, 16);
        draw(b, 16);
    }
    EXPECT_NE(draw(a, 16), draw(b, 16)); // the tenth request reseeds from the pools

    // Importing: each whole 32-byte piece is an event, a shorter tail is ignored.
    std::string forty(40, 'z'), thirtyTwo(32, 'z');
    StringBuffer text40, text32;
    encodeBase64(forty.data(), 40, text40);
    encodeBase64(thirtyTwo.data(), 32, text32);
    _svPrngFortuna c, d;
    seeded(c, 2);
    seeded(d, 2);
    EXPECT_TRUE(c.importEntropy(text40, log));
    EXPECT_TRUE(d.importEntropy(text32, log));
    EXPECT_TRUE(c.reseed(log));
    EXPECT_TRUE(d.reseed(log));
    EXPECT_EQ(draw(c, 32), draw(d, 32));
}
