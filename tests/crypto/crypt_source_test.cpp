// Streamed encryption from a data source: the same bytes and tag as the one-shot encryption of
// the whole data whatever the chunking, and a source that ends before the announced total fails.
#include "common/streamtest.h"

#include "sdk/crypto/cipher/crypt.h"

#include <memory>

using namespace sarvik;
using namespace streamtest;

namespace {

// The table's order matters: the test of empty, failing and aborted sources takes entry 0 as its
// AES-CBC case, so a new mode belongs at the end.
struct SourceMode {
    int cipherId, mode;
    const char *name;
} kSourceModes[] = {
    {CRYPT_AES, CIPHER_MODE_CBC, "AES-CBC"},
    {CRYPT_AES, CIPHER_MODE_CTR, "AES-CTR"},
    {CRYPT_AES, CIPHER_MODE_GCM, "AES-GCM"},
    {CRYPT_AES, CIPHER_MODE_CFB, "AES-CFB"},
    {CRYPT_AES, CIPHER_MODE_OFB, "AES-OFB"},
    {CRYPT_AES, CIPHER_MODE_ECB, "AES-ECB"},
    {CRYPT_AES, CIPHER_MODE_XTS, "AES-XTS"},
    {CRYPT_CHACHA20_POLY1305, CIPHER_MODE_CHACHA20_POLY1305, "ChaCha20-Poly1305"},
};

// The random seeds are fixed, so each call builds the same key and, for a given mode, the same IV.
// That is what makes encryptWhole and encryptStreamed comparable although each fills its own
// settings object.
void setUpSource(_svSymSettings &s, const SourceMode &m) {
    const bool aead = m.mode == CIPHER_MODE_GCM || m.mode == CIPHER_MODE_CHACHA20_POLY1305;
    // The two AEAD modes get a 12-byte IV. The others get 16 bytes, one AES block, which is the
    // only IV length the chaining modes accept.
    const Bytes key = randomBytes(32, 1), iv = randomBytes(aead ? 12 : 16, 2);
    s.cipherMode = m.mode;
    s.paddingScheme = 0;
    s.secretKey.clear();
    EXPECT_TRUE(s.secretKey.append(key.data(), key.size()));
    s.setKeyLength(256, m.cipherId);
    s.iv.clear();
    EXPECT_TRUE(s.iv.append(iv.data(), iv.size()));
    s.ivLength = static_cast<int>(iv.size());
    s.aad.clear();
    EXPECT_TRUE(s.aad.append("header", 6));
}

// tag is what authTag holds after the call. A streamed ChaCha20-Poly1305 run may carry the same
// tag a second time, at the end of out.
struct Encrypted {
    bool ok;
    Bytes out;
    Bytes tag;
};

// A new cipher object and new settings for every call keep one run's chaining state or tag from
// reaching the next.
Encrypted encryptWhole(const SourceMode &m, const Bytes &data) {
    std::unique_ptr<_svCrypt> c(_svCrypt::createNewObject(m.cipherId));
    _svSymSettings s;
    setUpSource(s, m);
    DataBuffer in, out;
    EXPECT_TRUE(in.append(data.data(), data.size()));
    LogNull log;
    const bool ok = c->encryptAll(s, in, out, log);
    return {ok, toBytes(out), toBytes(s.authTag)};
}

// total is the announced length and is independent of what src holds, so a test can announce more
// than there is, or nothing at all.
Encrypted encryptStreamed(const SourceMode &m, ChunkySource &src, uint64_t total, RecordingLog &log,
                          ProgressMonitor *pm = nullptr) {
    std::unique_ptr<_svCrypt> c(_svCrypt::createNewObject(m.cipherId));
    _svSymSettings s;
    setUpSource(s, m);
    // The output arrives in as many writes as the encryption makes; joined() turns them into one
    // string, so the comparison does not depend on write sizes.
    RecordingOutput out;
    _svIoParams io(pm);
    const bool ok = c->encryptSourceToOutput(s, src, total, out, io, log);
    return {ok, out.joined(), toBytes(s.authTag)};
}

TEST(EncryptSourceToOutput, SameBytesAsOneShot) {
    std::mt19937 rng(5);
    // 64000 and 64001 lie on either side of the one-chunk limit, the second leaving a single byte
    // for the next chunk. 100, 64001 and 150005 are not multiples of 16, so they also end inside a
    // block.
    for (size_t len : {100u, 64000u, 64001u, 150000u, 150005u}) {
        const Bytes data = randomBytes(len, static_cast<uint32_t>(len));
        for (const SourceMode &m : kSourceModes) {
            SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(len) + " bytes");
            const Encrypted whole = encryptWhole(m, data);
            ASSERT_TRUE(whole.ok);
            Bytes expected = whole.out;
            // A stream longer than one chunk ends with the ChaCha20-Poly1305 tag.
            if (m.mode == CIPHER_MODE_CHACHA20_POLY1305 && len > 64000)
                expected.insert(expected.end(), whole.tag.begin(), whole.tag.end());
            // Variant 0 gives the source no piece sizes, variant 1 cuts the data into random
            // pieces and variant 2 reports the end late. All three must give the one-shot result.
            for (int variant = 0; variant < 3; ++variant) {
                ChunkySource src(data, variant == 1 ? randomPieces(rng, 10, 70000) : std::vector<uint32_t>{});
                src.lateEnd = variant == 2; // the end shows only on a read that brings nothing
                RecordingLog log;
                const Encrypted r = encryptStreamed(m, src, len, log);
                ASSERT_TRUE(r.ok) << "variant " << variant << log.allErrors();
                EXPECT_EQ(r.out, expected) << "variant " << variant;
                EXPECT_EQ(r.tag, whole.tag) << "variant " << variant;
            }
        }
    }
}

TEST(EncryptSourceToOutput, SourceShorterThanTheTotal) {
    // The source holds 100000 bytes while 150000 are announced, so it runs dry in the middle of
    // the second 64000-byte chunk.
    const Bytes data = randomBytes(100000, 7);
    for (const SourceMode &m : kSourceModes) {
        SCOPED_TRACE(m.name);
        {
            // The end shows only on an empty read: the held-back bytes, padding and tag would be
            // missing, so the call fails rather than report success.
            ChunkySource src(data, {});
            src.lateEnd = true;
            RecordingLog log;
            EXPECT_FALSE(encryptStreamed(m, src, 150000, log).ok);
            EXPECT_TRUE(log.hasError("Data source did not contain the full amount expected.")) << log.allErrors();
        }
        {
            // The end shows with the last bytes: they are finished as the last chunk.
            ChunkySource src(data, {});
            RecordingLog log;
            const Encrypted r = encryptStreamed(m, src, 150000, log);
            ASSERT_TRUE(r.ok) << log.allErrors();
            // The expected bytes are the encryption of the 100000 bytes that exist, with their own
            // padding and tag; the announced total leaves no trace in the output.
            Bytes expected = encryptWhole(m, data).out;
            if (m.mode == CIPHER_MODE_CHACHA20_POLY1305) {
                // No length test is needed before adding the tag here, because 100000 bytes always
                // take more than one chunk.
                const Bytes tag = encryptWhole(m, data).tag;
                expected.insert(expected.end(), tag.begin(), tag.end());
            }
            EXPECT_EQ(r.out, expected);
        }
    }
}

TEST(EncryptSourceToOutput, EmptySourcesFailedReadsAndAborts) {
    const SourceMode &cbc = kSourceModes[0];
    const Bytes data = randomBytes(200000, 8);
    RecordingLog log;
    {
        // The source does hold data here, so the empty output shows that the total, not the
        // source, decides how much is encrypted. The empty source below checks that a total of 0
        // is also a success.
        ChunkySource src(data, {});
        EXPECT_TRUE(encryptStreamed(cbc, src, 0, log).out.empty()) << "a total of 0 writes nothing";
        ChunkySource empty(Bytes{}, {});
        EXPECT_TRUE(encryptStreamed(cbc, empty, 0, log).ok);
    }
    {
        ChunkySource src(data, {});
        // 200000 bytes do not fit in one chunk, so the encryption has to come back for more and
        // meets the failing read.
        src.failAtRead = 2;
        RecordingLog flog;
        EXPECT_FALSE(encryptStreamed(cbc, src, data.size(), flog).ok);
        EXPECT_TRUE(flog.hasError("Failed to read next chunk from data source"));
    }
    {
        TestClock t;
        RecordingEvent ev;
        ev.abortOnCheck = true;
        ProgressMonitor pm(&ev, 1, 100, 0);
        ChunkySource src(data, {});
        RecordingLog alog;
        const Encrypted r = encryptStreamed(cbc, src, data.size(), alog, &pm);
        EXPECT_FALSE(r.ok);
        // An abort leaves two messages, the specific reason and the general read failure that a
        // broken source also gives. Callers can tell the two cases apart by the first.
        EXPECT_TRUE(alog.hasError("Source read aborted by application callback.")) << alog.allErrors();
        EXPECT_TRUE(alog.hasError("Failed to read next chunk from data source"));
        // The abort has to take effect before any ciphertext reaches the output.
        EXPECT_TRUE(r.out.empty());
    }
}

} // namespace
