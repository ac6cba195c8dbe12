// The OAuth 2 JWT bearer grant (RFC 7523) of a service account: the claim set of its assertion
// (RFC 7519) and the access token read from the token endpoint's JSON answer (RFC 6749 §5.1).
#pragma once

#include <cstdint>

namespace sarvik {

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

// The top-level "access_token" string of a token response, trimmed, into token (replaced, marked
// secure). False, with "access_token not found." logged, when the body is no JSON object or has no
// such string; false without a message for an empty token.
[[nodiscard]] bool extractAccessToken(const DataBuffer &body, StringBuffer &token, LogBase &log);

} // namespace sarvik
