// Dotted OIDs that several files of the CMS, time-stamp, OCSP and X.509 code name: content types,
// algorithms and attributes, each written once.
#pragma once

namespace sarvik {

// Content types (RFC 5652 section 4 and following).
inline constexpr char kOidData[] = "1.2.840.113549.1.7.1";
inline constexpr char kOidSignedData[] = "1.2.840.113549.1.7.2";
inline constexpr char kOidEnvelopedData[] = "1.2.840.113549.1.7.3";
inline constexpr char kOidDigestedData[] = "1.2.840.113549.1.7.5";

// Algorithms.
inline constexpr char kOidSha1[] = "1.3.14.3.2.26";
inline constexpr char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";
inline constexpr char kOidRsaOaep[] = "1.2.840.113549.1.1.7";
inline constexpr char kOidRsaPss[] = "1.2.840.113549.1.1.10";
inline constexpr char kOidPbes2[] = "1.2.840.113549.1.5.13";
inline constexpr char kOidRc4[] = "1.2.840.113549.3.4";

// Attributes (RFC 5652 section 11, RFC 3161 appendix A, RFC 5126 section 5.8.1).
inline constexpr char kOidContentType[] = "1.2.840.113549.1.9.3";
inline constexpr char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
inline constexpr char kOidSigningTime[] = "1.2.840.113549.1.9.5";
inline constexpr char kOidTimestampToken[] = "1.2.840.113549.1.9.16.2.14";
inline constexpr char kOidSpUri[] = "1.2.840.113549.1.9.16.5.1";

// OCSP (RFC 6960 section 4.2.1 and 4.4.1).
inline constexpr char kOidOcspBasic[] = "1.3.6.1.5.5.7.48.1.1";
inline constexpr char kOidOcspNonce[] = "1.3.6.1.5.5.7.48.1.2";

} // namespace sarvik
