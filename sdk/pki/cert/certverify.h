// Certificate signature verification, trust anchors and the CA checks of a chain.
//
// Trust: a self-issued certificate is a trust anchor only when its DER, or its subject and
// SubjectPublicKeyInfo, equals a certificate of a "ROOT" store (the operating system's bundle and the
// current user's ROOT folder) or of the application's trusted-roots registry. Being self-signed earns
// nothing by itself. Every other store supplies intermediates only.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class SarvikX509;
class XString;

// True when the certificate's signature verifies with the issuer's public key (the certificate's own
// key when issuer is null and it is self-issued) and, for a self-issued certificate, it is a trust
// anchor. The signature algorithm names the hash: RSA PKCS#1 v1.5 (SHA-1, SHA-2, SHA-3), RSASSA-PSS,
// ECDSA and DSA; MD2/MD5, unknown algorithms and Ed25519-signed certificates fail.
bool verifyX509CertSignature(SarvikX509 &cert, SarvikX509 *issuer, LogBase &log);

// The signature check on its own: the signature over the signed bytes (a tbsCertificate, a
// tbsCertList, a tbsResponseData) with the key (a SubjectPublicKeyInfo or a bare key DER) under the
// AlgorithmIdentifier (its whole DER). False when the check could not be made; verified tells the
// outcome otherwise.
bool verifySignedBytes(const DataBuffer &signedBytes, const DataBuffer &sigAlgDer, const DataBuffer &signature,
                       const DataBuffer &keyDer, bool &verified, LogBase &log);

// The trust-anchor test on its own (see above); false for a certificate that is not self-issued.
bool isTrustAnchor(SarvikX509 &cert, LogBase &log);
// The same test against the ROOT stores only.
bool isFoundInAnyTrustedCaRootsStore(SarvikX509 &cert, LogBase &log);

// The CA checks an issuer must pass wherever a chain is verified (the anchor excepted):
// basicConstraints with cA TRUE, keyCertSign when keyUsage is present, and a pathLenConstraint of at
// least intermediatesBelow (the non-self-issued intermediate certificates between it and the leaf).
bool checkIssuerIsCa(SarvikX509 &issuer, int intermediatesBelow, LogBase &log);

// ---- the trusted-roots registry: roots an application trusts besides the ROOT stores ----
// Adds a certificate (DER); false when it does not parse.
bool trustedRootsAdd(const DataBuffer &der, LogBase &log);
// Empties the registry (tests).
void trustedRootsRemoveAll();
// The DER (cleared first) of the registered root with that plain subject DN text. implicit is
// always false: an empty registry trusts nothing.
bool trustedRootsFindBySubjectDN(const char *subjectDn, DataBuffer &der, bool &implicit);
// A second registry, filled by nothing in this system; looked up the same way.
bool rootCertsFindBySubjectDN(const char *subjectDn, DataBuffer &der, LogBase &log);
// The root of either registry (the trusted roots first) with that plain subject DN text, shared
// with the registry: one reference for the caller; null when there is none.
SarvikX509 *registeredRootBySubjectDN(const char *subjectDn);
// The same for the root whose subject matches the Name (DER) as RFC 5280 compares Names
// (x509NamesMatch), as chain building looks up an issuer.
SarvikX509 *registeredRootBySubjectName(const DataBuffer &name);

} // namespace sarvik
