// The OAuth 2 JWT bearer grant (RFC 7523) of a service account: the claim set of its assertion
// (RFC 7519), its RS256 signature, and the access token read from the token endpoint's JSON answer
// (RFC 6749 §5.1).
#pragma once

#include <cstdint>

namespace sarvik {

class Certificate;
class DataBuffer;
class LogBase;
class StringBuffer;

// The JWT claims; sub is left out when empty.
struct JwtClaims {
    const char *iss;
    const char *scope;
    const char *sub;
    const char *aud;
    int64_t issuedAt; // Unix seconds
    int64_t expiresAt;
};

// The claim set as compact JSON, every text escaped (RFC 8259), appended to out.
[[nodiscard]] bool jwtClaimSetJson(const JwtClaims &claims, StringBuffer &out);

// RS256 (RSASSA-PKCS1-v1_5 with SHA-256, RFC 7518 §3.3) over the JWS signing input with the
// certificate's private key, wherever it is held; signature is replaced. The caller holds the
// certificate's lock (a key in memory is used in place).
[[nodiscard]] bool jwtSignRs256(Certificate &cert, const DataBuffer &input, DataBuffer &signature, LogBase &log);

// The top-level "access_token" string of a token response, trimmed, into token (replaced, marked
// secure). False, with "access_token not found." logged, when the body is no JSON object or has no
// such string; false without a message for an empty token.
[[nodiscard]] bool extractAccessToken(const DataBuffer &body, StringBuffer &token, LogBase &log);

} // namespace sarvik
