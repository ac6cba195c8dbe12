// Secrets kept encrypted in memory: the key made on first use and reused, round trips of bytes and
// text, empty secrets, a missing key, and wiping of what is freed.
#include "common/streamtest.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/securedata.h"
#include "sdk/core/xstring.h"

#include <algorithm>

using namespace sarvik;
using namespace streamtest;

namespace {

TEST(SecureData, KeyMadeOnceAndSecretRoundTrips) {
    DataBuffer key;
    RecordingLog log;
    svSecureData sd;
    EXPECT_TRUE(sd.isEmpty());
    const Bytes secret = testsupport::bytesOf("correct horse battery staple");
    ASSERT_TRUE(sd.setSecret(key, secret.data(), static_cast<uint32_t>(secret.size()), log));
    ASSERT_EQ(key.getSize(), 32u);
    EXPECT_TRUE(key.isSecure());
    EXPECT_FALSE(sd.isEmpty());
    const Bytes firstKey = toBytes(key);
    // Memory holds whole cipher blocks in which no part of the secret appears in clear.
    const Bytes stored = toBytes(sd.storedBytes());
    EXPECT_EQ(stored.size() % 16, 0u);
    EXPECT_GE(stored.size(), secret.size());
    for (size_t at = 0; at + 4 <= secret.size(); ++at)
        EXPECT_EQ(std::search(stored.begin(), stored.end(), secret.begin() + at, secret.begin() + at + 4), stored.end())
            << "clear bytes of the secret at " << at;

    svSecureData other;
    const Bytes secret2 = randomBytes(1000, 1);
    ASSERT_TRUE(other.setSecret(key, secret2.data(), 1000, log));
    EXPECT_EQ(toBytes(key), firstKey) << "a second store reuses the key";

    DataBuffer out;
    EXPECT_TRUE(out.append("stale", 5));
    ASSERT_TRUE(sd.getSecret(key, out, log));
    EXPECT_TRUE(out.isSecure());
    EXPECT_EQ(toBytes(out), secret);
    ASSERT_TRUE(other.getSecret(key, out, log));
    EXPECT_EQ(toBytes(out), secret2);

    // A replaced secret is gone; an empty one leaves the container empty.
    ASSERT_TRUE(sd.setSecret(key, "x", 1, log));
    ASSERT_TRUE(sd.getSecret(key, out, log));
    EXPECT_EQ(toBytes(out), testsupport::bytesOf("x"));
    ASSERT_TRUE(sd.setSecret(key, nullptr, 10, log));
    EXPECT_TRUE(sd.isEmpty());
    ASSERT_TRUE(sd.getSecret(key, out, log));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(log.errors().empty()) << log.allErrors();

    DataBuffer plain;
    EXPECT_TRUE(plain.append(secret.data(), secret.size()));
    ASSERT_TRUE(sd.setSecretDb(key, plain));
    EXPECT_TRUE(plain.isSecure());
    sd.wipe();
    EXPECT_TRUE(sd.isEmpty());
}

TEST(SecureData, MissingKeyAndFailedKeyGeneration) {
    DataBuffer key, out;
    RecordingLog log;
    svSecureData sd;
    ASSERT_TRUE(sd.setSecret(key, "secret", 6, log));
    DataBuffer emptyKey;
    EXPECT_TRUE(out.append("x", 1));
    EXPECT_FALSE(sd.getSecret(emptyKey, out, log));
    EXPECT_EQ(out.getSize(), 0u);

    // A key that cannot be made leaves the stored secret as it was.
    DataBuffer noKey;
    setAllocFailureForTests(-1, 1);
    const bool stored = sd.setSecret(noKey, "other", 5, log);
    setAllocFailureForTests(0);
    EXPECT_FALSE(stored);
    EXPECT_TRUE(log.hasError("Failed to generate 32 random bytes."));
    ASSERT_TRUE(sd.getSecret(key, out, log));
    EXPECT_EQ(toBytes(out), testsupport::bytesOf("secret"));
}

// Every block freed while the observer is installed must hold no trace of the secret.
std::vector<Bytes> *g_freed = nullptr;
void recordFreed(const void *block) {
    if (g_freed) g_freed->emplace_back(static_cast<const uint8_t *>(block), static_cast<const uint8_t *>(block) + 16);
}

TEST(SecureData, CiphertextIsWipedWhenFreed) {
    DataBuffer key;
    LogNull log;
    const Bytes secret(64, 'S');
    std::vector<Bytes> freed;
    {
        svSecureData sd;
        ASSERT_TRUE(sd.setSecret(key, secret.data(), 64, log));
        g_freed = &freed;
        setFreeObserverForTests(recordFreed);
    }
    setFreeObserverForTests(nullptr);
    g_freed = nullptr;
    ASSERT_FALSE(freed.empty());
    for (const auto &b : freed)
        EXPECT_EQ(b, Bytes(16, 0)) << "the ciphertext is zeroed before its memory goes";
}

TEST(SecureString, RoundTripsAndEmptyStrings) {
    DataBuffer key;
    RecordingLog log;
    svSecureString ss;
    const char *text = "p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC";
    ASSERT_TRUE(ss.setString(key, text, log));
    EXPECT_TRUE(key.isSecure());
    XString out;
    ASSERT_TRUE(ss.getString(key, out, log));
    EXPECT_STREQ(out.getUtf8(), text);
    EXPECT_TRUE(out.isSecure());

    ASSERT_TRUE(ss.setString(key, "", log));
    EXPECT_TRUE(ss.isEmpty());
    XString empty;
    empty.setFromUtf8("left over");
    ASSERT_TRUE(ss.getString(key, empty, log));
    EXPECT_STREQ(empty.getUtf8(), "");
    EXPECT_TRUE(empty.isSecure());
    ASSERT_TRUE(ss.setString(key, nullptr, log));
    EXPECT_TRUE(ss.isEmpty());
    ASSERT_TRUE(ss.setString(key, "again", log));
    ss.wipe();
    EXPECT_TRUE(ss.isEmpty());
}

} // namespace
