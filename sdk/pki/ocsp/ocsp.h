// OCSP (RFC 6960): a request described in JSON and encoded through the ASN.1 XML form, a reply
// decoded into JSON, and the checks that a reply must pass before its certificate status is
// believed: the responder's signature and authority, the CertID, the nonce and the update times.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pki/cert/pkihttpclient.h"

namespace sarvik {

class ClsJsonObject;
class ClsXml;
class LogBase;
class SarvikX509;

// A reply larger than this is refused before it is decoded: the cap of every reply the PKI code
// fetches over HTTP.
constexpr uint32_t kMaxOcspReplySize = uint32_t(PkiHttpClient::kMaxReplySize);

// The CertID of one request (RFC 6960 section 4.1.1).
struct OcspCertId {
    StringBuffer hashOid;      // dotted digest OID
    DataBuffer issuerNameHash; // digest of the issuer Name DER
    DataBuffer issuerKeyHash;  // digest of the issuer's subjectPublicKey BIT STRING contents
    DataBuffer serial;         // the serial number INTEGER's content octets
};

// The SHA-1 CertID of cert under issuer (a self-issued cert is its own issuer).
[[nodiscard]] bool ocspCertIdSha1(SarvikX509 &cert, SarvikX509 &issuer, OcspCertId &out, LogBase &log);

// The request description to OCSPRequest DER (out cleared first):
//   {"extensions": {"ocspNonce": Base64},
//    "request": [{"cert": {"hashAlg": name, "issuerNameHash": Base64, "issuerKeyHash": Base64,
//                          "serialNumber": hex}}, ...]}
// The version, v1, is its DEFAULT and so not encoded (DER); an empty or missing "request" encodes
// the extensions alone.
[[nodiscard]] bool createOcspRequest(ClsJsonObject &request, DataBuffer &out, LogBase &log);

// Decodes a reply into JSON (cleared first): "responseStatus", "responseTypeOid", "responseTypeName",
// and "response." with the responder id, producedAt and each SingleResponse as "cert[i]". Times are
// the received text, a revocation reason its raw content octets. Returns the OCSPResponseStatus, or
// -1 for a reply that cannot be used (statuses 1 to 5 among them: they carry no responseBytes); 6
// returns at once. It checks nothing: see ocspVerifiedCertStatus.
int parseOcspReply(const DataBuffer &reply, ClsJsonObject &json, LogBase &log);

// The "response." members from a BasicOCSPResponse in the ASN.1 XML form (cursor on its root).
bool SingleResponse(ClsXml &basicResponse, ClsJsonObject &json, LogBase &log);

// The info line naming an OCSPResponseStatus.
void logOcspStatusText(int status, LogBase &log);

// The status that a successful reply gives for certId (0 good, 1 revoked, 2 unknown), once it has
// passed every check: the signature over tbsResponseData, made with the issuer's key or with that of
// a certificate in the reply that the issuer signed, that carries id-kp-OCSPSigning, is current, and
// that the responderID names (of the certificates it names, the signer is the one whose key verifies
// the reply: a responder may be named like its CA); the SingleResponse whose CertID equals certId; the reply's nonce,
// when it carries one, equal to the request's (nonce, the extension's value octets; empty: none sent), either as those
// octets or wrapped in one OCTET STRING (RFC 8954); thisUpdate not after now + 5 minutes and a nextUpdate not before
// now - 5 minutes (the wall clock). -1, with a line naming the check that failed, otherwise.
int ocspVerifiedCertStatus(const DataBuffer &reply, SarvikX509 &issuer, const OcspCertId &certId,
                           const DataBuffer &nonce, LogBase &log);

} // namespace sarvik
