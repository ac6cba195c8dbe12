// The SubjectPublicKeyInfo of an X.509 certificate (RFC 5280 §4.1), read straight from its DER
// without building the certificate object: what a TLS client needs of the server's leaf before it
// decides anything about trust (its key for the key exchange and the CertificateVerify).
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;

// The DER of the certificate's SubjectPublicKeyInfo appended to spki; false, with a line, when the
// bytes are not a certificate.
[[nodiscard]] bool x509SubjectPublicKeyInfo(const uint8_t *der, uint32_t len, DataBuffer &spki, LogBase &log);

} // namespace sarvik
