// The attributes of a CMS SignerInfo this system signs (RFC 5652 11, RFC 6211, ESS of RFC 2634 and
// RFC 5035, CAdES of ETSI EN 319 122): the signed attributes that the signing-attributes JSON of the
// CAdES options selects, and the unsigned time-stamp token of CAdES-T. The message holds each SET in
// DER order (cmsAttributesField).
#pragma once

namespace sarvik {

class Asn1;
class Certificate;
class ClsJsonObject;
class DataBuffer;
class LogBase;
class StringBuffer;
class _clsCades;

// The options' signing-attributes JSON loaded into json, once for every signer of a message; an
// empty or unreadable text selects nothing.
bool loadSigningAttributes(_clsCades &cades, ClsJsonObject &json, LogBase &log);
// The SET of signed attributes (one reference, the caller's) that json selects, or null when none
// is. sigAlgOid is the SignerInfo's signatureAlgorithm, for the algorithm-protection attribute.
Asn1 *createAuthenticatedAttributes(const DataBuffer &contentDigest, const StringBuffer &sigAlgOid, Certificate &cert,
                                    _clsCades &cades, ClsJsonObject &json, LogBase &log);
// The SET holding the time-stamp token over the signature value when json's
// "timestampToken.enabled" is true; null otherwise and on failure, which clears ok.
Asn1 *createUnauthenticatedAttributes(const DataBuffer &signature, _clsCades &cades, ClsJsonObject &json, bool &ok,
                                      LogBase &log);

// A member of the signing-attributes JSON counts as switched on when its text is "1" or "true".
bool isSigningAttrEnabled(ClsJsonObject &json, const char *name, LogBase &log);

} // namespace sarvik
