// Digest access authentication (RFC 7616, with the RFC 2617 and RFC 2069 forms): the answer to
// one Digest challenge, with MD5, MD5-sess, SHA-256 and SHA-256-sess.
#pragma once

#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;
struct AuthChallenge;

// The hash a Digest algorithm name (ignoring case; empty: MD5) stands for.
enum class DigestHash { Md5, Sha256, Unsupported };
struct DigestAlgorithm {
    DigestHash hash = DigestHash::Unsupported;
    bool session = false;
};
DigestAlgorithm digestAlgorithmFromName(const StringBuffer &name);

// The qop a challenge's qop list (empty: none) is answered with: "auth" when listed, "" without a
// list; false when the list offers no "auth".
[[nodiscard]] bool chooseDigestQop(const StringBuffer &qopList, StringBuffer &qop);

// HA1 in hex: H(user ":" realm ":" password), for a -sess algorithm then H(that ":" nonce ":" cnonce).
[[nodiscard]] bool digestCalcHa1(DigestAlgorithm alg, const char *user, const char *realm, const char *password,
                                 const char *nonce, const char *cnonce, StringBuffer &ha1Hex);

// The response in hex: H(HA1 ":" nonce ":" [nc ":" cnonce ":" qop ":"] H(verb ":" uri)).
[[nodiscard]] bool digestCalcResponse(DigestAlgorithm alg, const StringBuffer &ha1Hex, const char *nonce,
                                      const char *nc, const char *cnonce, const char *qop, const char *verb,
                                      const char *uri, StringBuffer &responseHex);

// The Authorization value for one challenge with the given cnonce (out replaced); false, with the
// reason logged, when its algorithm or qop cannot be answered.
[[nodiscard]] bool digestAnswer(const AuthChallenge &challenge, const char *user, const char *password,
                                const char *verb, const char *uri, const char *cnonce, StringBuffer &out, LogBase &log);

// digestAnswer with a fresh cnonce from the system's random source. The user name is in the ANSI
// code page, the password in UTF-8.
[[nodiscard]] bool calcDigestAuthHeader(const AuthChallenge &challenge, const char *user, const char *password,
                                        const char *verb, const char *uri, StringBuffer &out, LogBase &log);

} // namespace sarvik
