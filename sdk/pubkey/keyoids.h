// Object identifiers that the key formats and the certificate code both name.
#pragma once

namespace sarvik {

inline constexpr char kDsaOid[] = "1.2.840.10040.4.1";         // id-dsa (RFC 3279)
inline constexpr char kEcPublicKeyOid[] = "1.2.840.10045.2.1"; // id-ecPublicKey (RFC 5480)
inline constexpr char kPrimeFieldOid[] = "1.2.840.10045.1.1";  // prime-field (X9.62)
inline constexpr char kX25519Oid[] = "1.3.101.110";            // id-X25519 (RFC 8410)
inline constexpr char kEd25519Oid[] = "1.3.101.112";           // id-Ed25519 (RFC 8410)
inline constexpr char kKeyUsageOid[] = "2.5.29.15";            // id-ce-keyUsage (RFC 5280)

} // namespace sarvik
