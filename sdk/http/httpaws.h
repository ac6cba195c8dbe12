// Request signing for object stores that speak the S3 REST protocol: Signature Version 2 (HMAC-SHA1
// over a string to sign) and Signature Version 4 (canonical request, scoped string to sign, a
// derived HMAC-SHA256 key), and the canonical query text of Version 4 that other signed APIs share.
#pragma once

#include <cstdint>

#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

class LogBase;
class MimeHeader;

// The signer of one HTTP client and its credentials.
class _svAwsS3 {
public:
    _svAwsS3();
    virtual ~_svAwsS3();
    _svAwsS3(const _svAwsS3 &) = delete;
    _svAwsS3 &operator=(const _svAwsS3 &) = delete;

    // "AWS " access key ":" signature. With body bytes their MD5 is the content MD5 (and goes to
    // outMd5), else the given contentMd5 (may be null). The date is that of an "x-amz-date" field
    // when the fields hold one (the Date line is then empty), else the given date.
    void awsAuthHeaderV2(const char *verb, MimeHeader &fields, const char *resource, const uint8_t *body,
                         uint32_t bodyLen, const char *contentMd5, const char *contentType, const char *date,
                         StringBuffer &outMd5, StringBuffer &outAuth, LogBase &log);

    // "AWS4-HMAC-SHA256 Credential=...". Sets the fields "x-amz-date" (now, less the log's clock
    // skew) and "x-amz-content-sha256" (payloadHash when not empty, else the body's SHA-256, which
    // then fills payloadHash). False, nothing signed, without a Host field.
    [[nodiscard]] bool awsAuthHeaderV4(const char *verb, const char *canonicalUri, const char *canonicalQuery,
                                       MimeHeader &fields, const uint8_t *body, uint32_t bodyLen,
                                       StringBuffer &payloadHash, StringBuffer &outAuth, LogBase &log);

    int m_signatureVersion; // 2 or 4
    XString m_accessKey;
    XString m_secretKey; // secure: wiped when released
    StringBuffer m_region;
    StringBuffer m_service;
    // The last Version 4 signature stamped "x-amz-date" and "x-amz-content-sha256" into the fields
    // it was given; a Version 2 request takes them out again.
    bool m_stampedV4Fields;
};

// Appends the text with the Version 4 URI encoding: letters, digits and - . _ ~ as they are, an
// existing %XX escape with its hex digits in upper case, every other byte as %XX.
[[nodiscard]] bool awsUriEncode(const char *text, uint32_t length, StringBuffer &out);

// Appends the canonical form of a query: items sorted byte-wise, each name=value with the value
// URL-decoded and both parts URI-encoded; an item without '=' gets an empty value.
[[nodiscard]] bool buildAwsCanonicalQueryParams(const char *query, StringBuffer &out, LogBase &log);

// Reads an S3 error body: a "RequestTimeTooSkewed" error (named within its first 2,000 bytes) whose
// RequestTime and ServerTime both parse sets the log's clock skew to their difference in seconds,
// which the next Version 4 signature made with that log subtracts from the clock. True when it did.
bool checkClockSkew(const uint8_t *body, uint32_t length, LogBase &log);
// The same for a body held as text.
bool checkClockSkew(XString &text, LogBase &log);

// Appends the lower-case hex SHA-256 of the bytes (none: the digest of nothing).
[[nodiscard]] bool sha256HexLower(const void *data, uint32_t length, StringBuffer &out);
// The same for the text's bytes.
[[nodiscard]] bool sha256HexLower(const StringBuffer &text, StringBuffer &out);

} // namespace sarvik
