// The few fields of a DER certificate (RFC 5280 section 4.1) that the store functions compare:
// the issuer and subject Names as encoded, and the key identifiers. The certificate code proper
// reads certificates through its own parser; this one only walks the outer structure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct DerSpan {
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool equals(const DerSpan &o) const;
};

struct CertFields {
    DerSpan issuer;         // the whole Name, tag and length included
    DerSpan subject;        // likewise
    DerSpan subjectKeyId;   // the subjectKeyIdentifier's octets; empty without one
    DerSpan authorityKeyId; // the authorityKeyIdentifier's keyIdentifier ([0]); empty without one
};

// False when the bytes do not begin with a certificate whose tbsCertificate holds every field up
// to the SubjectPublicKeyInfo. Malformed extensions leave the key identifiers empty.
bool readCertFields(const uint8_t *der, size_t n, CertFields &out);

// CERT_FIND_ISSUER_OF: the candidate's subject is, byte for byte, the child's issuer and, when both
// carry key identifiers, its subject key identifier is the child's authority key identifier.
bool isIssuerOf(const CertFields &candidate, const CertFields &child);

} // namespace platform
