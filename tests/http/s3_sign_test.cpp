// The AWS signing pieces on their own: the Version 4 URI encoding and canonical query, the fields
// a Version 4 signature stamps and signs, the clock it dates by, and the reading of a
// "RequestTimeTooSkewed" error. The signatures themselves are checked against botocore and a real
// S3 service (s3_scripted_test.cpp, s3_swift_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "common/recordinglog.h"
#include "platform/os/wallclock.h"
#include "sdk/core/log.h"
#include "sdk/http/httpaws.h"
#include "sdk/mime/mimeheader.h"

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

// Returns what awsUriEncode left in the buffer even when the call fails. The EXPECT marks the test
// failed but doesn't stop it, so the caller's comparison still runs and shows the output.
std::string uriEncoded(const std::string &text) {
    StringBuffer out;
    EXPECT_TRUE(awsUriEncode(text.data(), static_cast<uint32_t>(text.size()), out));
    return out.getString();
}

std::string canonicalQuery(const char *query) {
    LogNull log;
    StringBuffer out;
    EXPECT_TRUE(buildAwsCanonicalQueryParams(query, out, log));
    return out.getString();
}

// 2024-03-05T14:03:09Z
constexpr int64_t kSignNowMs = 1709647389000;

} // namespace

// Every byte outside letters, digits and "-._~" becomes %XX. A percent sign followed by two hex
// digits counts as an escape already made: it passes through with its digits raised, so "x%2f"
// gives "x%2F" and not "x%252F". Any other percent sign is encoded itself, as in "100%" to
// "100%25".
TEST(AwsSigning, UriEncodingKeepsUnreservedAndRaisesExistingEscapes) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"a+b=c&d", "a%2Bb%3Dc%26d"},
        {"x%2f", "x%2F"},       // an escape that ends the text
        {"%2fy%3a", "%2Fy%3A"}, // lower-case hex digits raised
        {"100%", "100%25"},     // not an escape
        {"%zz", "%25zz"},
        {"\xc3\xa9", "%C3%A9"}, // both UTF-8 bytes of é
    };
    for (const auto &c : cases)
        EXPECT_EQ(uriEncoded(c.in), c.out) << c.in;
}

// Parameters come out ordered by name, and each value is decoded before it is encoded again. That
// is why the plus in "q=a+b" ends as %20, a space, where uriEncoded turns a plus into %2B. A bare
// name such as "acl" gains an equals sign, and quotes around a value stay part of it as %22.
TEST(AwsSigning, CanonicalQuerySortsDecodesAndEncodes) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"b=2&a=1", "a=1&b=2"},
        {"q=a+b", "q=a%20b"},
        {"prefix=a%2fb&delimiter=/", "delimiter=%2F&prefix=a%2Fb"},
        {"acl", "acl="},
        {"x=\xc3\xa9", "x=%C3%A9"},
        {"", ""},
        {"k=\"a&b\"&j=1", "j=1&k=%22a%26b%22"}, // an ampersand inside quotes does not split
    };
    for (const auto &c : cases)
        EXPECT_EQ(canonicalQuery(c.in), c.out) << c.in;
}

TEST(AwsSigning, VersionFourStampsAndSignsTheAmzFields) {
    // The clock is declared before the scope object that is given its address, so it is destroyed
    // after it and outlives the override.
    platform::FixedWallClock clock(kSignNowMs);
    platform::ScopedWallClock scoped(&clock);
    struct Case {
        const char *name;
        // Seconds by which the local clock runs ahead. The signer takes them off the time it
        // stamps: 14:03:09 less 300 s is 13:58:09.
        int skew;
        const char *body;
        const char *amzDate;
        const char *payloadHash;
    };
    // A request without a body still carries a payload hash, the SHA-256 of zero bytes, so the
    // first and third rows share one value.
    const Case cases[] = {
        {"no body", 0, nullptr, "20240305T140309Z", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"a body", 0, "abc", "20240305T140309Z", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"300 s skew", 300, nullptr, "20240305T135809Z",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        _svAwsS3 signer;
        signer.m_accessKey.setFromUtf8("AKID");
        signer.m_secretKey.setFromUtf8("sekrit");
        MimeHeader fields;
        LogNull quiet;
        // Host has to be there before signing, or awsAuthHeaderV4 refuses. Accept is set to show
        // that a field outside the signed set is left out of SignedHeaders.
        ASSERT_TRUE(fields.replaceMimeFieldUtf8("Host", "bkt.s3.test", quiet));
        // The stray spaces are the point: in the canonical request the value must be trimmed and
        // each inner run cut to one space, giving "Row 4".
        ASSERT_TRUE(fields.replaceMimeFieldUtf8("X-Amz-Meta-Seat", "  Row   4  ", quiet));
        ASSERT_TRUE(fields.replaceMimeFieldUtf8("Accept", "*/*", quiet));
        // This log does more than collect messages: it carries the clock skew into the signer, and
        // the canonical request is read back out of it below.
        RecordingLog log;
        log.setVerbose(true);
        log.setClockSkew(c.skew);
        StringBuffer hash, auth;
        // The length is fixed at 3 to match "abc", the one body in the table. A case with a body
        // of another length needs this line changed as well.
        const uint32_t n = c.body ? 3 : 0;
        // The method is passed in lower case with a trailing space and the path with a raw blank.
        // The canonical request must still begin "GET", then "/a%20b", then an empty line for the
        // empty query.
        ASSERT_TRUE(signer.awsAuthHeaderV4("get ", "/a b", "", fields, reinterpret_cast<const uint8_t *>(c.body), n,
                                           hash, auth, log));
        // The signer writes these two fields into the caller's header itself, so they can be sent
        // exactly as signed. The hash also comes back through its own output buffer, and both
        // copies must agree.
        StringBuffer date, sha;
        EXPECT_TRUE(fields.getMimeFieldUtf8("x-amz-date", date, quiet));
        EXPECT_STREQ(date.getString(), c.amzDate);
        EXPECT_TRUE(fields.getMimeFieldUtf8("x-amz-content-sha256", sha, quiet));
        EXPECT_STREQ(sha.getString(), c.payloadHash);
        EXPECT_STREQ(hash.getString(), c.payloadHash);
        const std::string value = auth.getString();
        // Position 0 pins the whole prefix. The scope's date is the first eight digits of the
        // stamp, and the signed names must be in lower case and sorted.
        EXPECT_EQ(value.find("AWS4-HMAC-SHA256 Credential=AKID/20240305/us-east-1/s3/aws4_request,SignedHeaders="
                             "host;x-amz-content-sha256;x-amz-date;x-amz-meta-seat,Signature="),
                  0u)
            << value;
        // 10 is the length of "Signature=", and 64 is the number of hex digits in a 32-byte
        // HMAC-SHA256, so nothing may follow the signature.
        EXPECT_EQ(value.size() - value.find("Signature=") - 10, 64u);
        const std::string request = log.data("canonicalRequest");
        EXPECT_NE(request.find("GET\n/a%20b\n\nhost:bkt.s3.test\n"), std::string::npos) << request;
        EXPECT_NE(request.find("\nx-amz-meta-seat:Row 4\n"), std::string::npos) << request;
        // Neither the secret nor a key derived from it is ever logged.
        EXPECT_EQ(log.all().find("sekrit"), std::string::npos);
    }
}

// The refusal has three parts: a false result, an authorization buffer left empty, and a logged
// reason that names the absent field.
TEST(AwsSigning, VersionFourWithoutHostSignsNothing) {
    _svAwsS3 signer;
    MimeHeader fields;
    RecordingLog log;
    StringBuffer hash, auth;
    EXPECT_FALSE(signer.awsAuthHeaderV4("GET", "/", "", fields, nullptr, 0, hash, auth, log));
    EXPECT_TRUE(auth.isEmpty());
    EXPECT_TRUE(log.hasError("The AWS Signature Version 4 algorithm requires the HOST header to be present."))
        << log.all();
}

TEST(AwsSigning, VersionTwoDatesByAnAmzDateFieldLikeTheService) {
    _svAwsS3 signer;
    signer.m_accessKey.setFromUtf8("AKID");
    signer.m_secretKey.setFromUtf8("sekrit");
    LogNull quiet;
    struct Case {
        const char *name;
        const char *amzDate; // null: no such field
        const char *stringToSign;
    };
    // The lines are method, body MD5 in Base64, content type, date, the x-amz- fields, then the
    // resource. The field value " 1 " is trimmed to "1", and the blank in the path is encoded
    // while "?acl" stays.
    const Case cases[] = {
        {"Date", nullptr,
         "PUT\nXUFAKrxLKna5cZ2REBfFkg==\ntext/plain\nTue, 05 Mar 2024 14:03:09 GMT\n"
         "x-amz-meta-a:1\n/bkt/a%20b?acl"},
        // The service reads an empty Date line and the x-amz-date among the x-amz- lines.
        {"x-amz-date", "Tue, 05 Mar 2024 14:03:10 GMT",
         "PUT\nXUFAKrxLKna5cZ2REBfFkg==\ntext/plain\n\nx-amz-date:Tue, 05 Mar 2024 14:03:10 GMT\n"
         "x-amz-meta-a:1\n/bkt/a%20b?acl"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MimeHeader fields;
        ASSERT_TRUE(fields.replaceMimeFieldUtf8("X-Amz-Meta-A", " 1 ", quiet));
        if (c.amzDate) {
            ASSERT_TRUE(fields.replaceMimeFieldUtf8("X-Amz-Date", c.amzDate, quiet));
        }
        RecordingLog log;
        log.setVerbose(true);
        StringBuffer md5, auth;
        // The same Date argument is passed in both cases. It is one second earlier than the
        // x-amz-date value, so the string to sign shows which of the two was used.
        signer.awsAuthHeaderV2("PUT", fields, "/bkt/a b?acl", reinterpret_cast<const uint8_t *>("hello"), 5, nullptr,
                               "text/plain", "Tue, 05 Mar 2024 14:03:09 GMT", md5, auth, log);
        EXPECT_EQ(log.data("stringToSign"), c.stringToSign);
        EXPECT_STREQ(md5.getString(), "XUFAKrxLKna5cZ2REBfFkg==");
        EXPECT_EQ(std::string(auth.getString()).find("AWS AKID:"), 0u);
        EXPECT_EQ(log.all().find("sekrit"), std::string::npos);
    }
}

TEST(AwsSigning, ASkewReportSetsTheLogsClock) {
    // The error element is left open and no row built on this text closes it, so the times must be
    // found without a well-formed document.
    const std::string skewed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>RequestTimeTooSkewed</Code>";
    struct Case {
        const char *name;
        std::string body;
        bool read;
        int skew; // after a start at 7
        const char *error;
    };
    // Pushes the error code more than 2100 bytes into the body, where it must no longer be
    // recognised, although the same elements near the start would be read.
    const std::string filler(2100, ' ');
    // The skew is RequestTime minus ServerTime in seconds: 14:18:09 less 14:03:09 is 900, and
    // 14:00:00 less 14:01:40 is -100. Times are accepted with or without dashes and colons, even
    // mixed in one body. A null error means the row checks no message.
    const Case cases[] = {
        {"900 s ahead",
         skewed + "<RequestTime>20240305T141809Z</RequestTime><ServerTime>2024-03-05T14:03:09Z</ServerTime>", true, 900,
         nullptr},
        {"behind",
         skewed + "<RequestTime>2024-03-05T14:00:00Z</RequestTime><ServerTime>2024-03-05T14:01:40Z</ServerTime>", true,
         -100, nullptr},
        {"no server time", skewed + "<RequestTime>20240305T141809Z</RequestTime>", false, 7, nullptr},
        {"empty request time", skewed + "<RequestTime></RequestTime><ServerTime>20240305T141809Z</ServerTime>", false,
         7, nullptr},
        {"another error",
         "<Error><Code>AccessDenied</Code><RequestTime>20240305T141809Z</RequestTime><ServerTime>"
         "20240305T140309Z</ServerTime></Error>",
         false, 7, nullptr},
        {"named too late",
         filler + skewed +
             "<RequestTime>20240305T141809Z</RequestTime><ServerTime>"
             "20240305T140309Z</ServerTime>",
         false, 7, nullptr},
        {"unreadable time", skewed + "<RequestTime>soon</RequestTime><ServerTime>20240305T140309Z</ServerTime>", false,
         7, "Failed to parse AWS error response RequestTime."},
        {"unreadable server time", skewed + "<RequestTime>20240305T140309Z</RequestTime><ServerTime>x</ServerTime>",
         false, 7, "Failed to parse AWS error response ServerTime."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLog log;
        // Starting at 7 and not 0 tells a skew left alone from one reset to zero. It also shows
        // that a report replaces the old value: 900 is expected, not 907.
        log.setClockSkew(7);
        EXPECT_EQ(
            checkClockSkew(reinterpret_cast<const uint8_t *>(c.body.data()), static_cast<uint32_t>(c.body.size()), log),
            c.read);
        EXPECT_EQ(log.getClockSkew(), c.skew);
        if (c.error) {
            EXPECT_TRUE(log.hasError(c.error)) << log.all();
        }
    }
}
