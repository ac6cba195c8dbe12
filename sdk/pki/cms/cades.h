// _clsCades: the options that shape the CMS signatures an object makes and checks (CAdES, ETSI EN
// 319 122): the signed attributes to add (a JSON text), the CAdES switches and signature-policy
// values, revocation data and further certificates to embed, the signing hash, the HTTP client of
// RFC 3161 time-stamp requests, and a JSON object of CMS options. It is a mix-in base; a default
// instance on the stack serves one verification. The object that embeds it serialises the calls.
#pragma once

#include <cstdint>

#include "sdk/core/extptrarray.h"
#include "sdk/core/xstring.h"

namespace sarvik {

class ClsJsonObject;
class LogBase;
class PkiHttpClient;
class SocketParams;

class _clsCades {
public:
    _clsCades();
    virtual ~_clsCades();
    _clsCades(const _clsCades &) = delete;
    _clsCades &operator=(const _clsCades &) = delete;

    void getPolicyOid(XString &out) const;
    void getPolicyUri(XString &out) const;
    void getPolicyHash(XString &out) const;
    // The CAdES switch with both a policy URI and a policy OID (the hash may be empty).
    bool hasLegacyPolicy() const;
    // The signing-attributes text names the ICP-Brasil attributes (case-sensitive "icpbrasil").
    bool hasIcpBrasilAttributes();
    // False when the log's UncommonOptions name "OmitAlgorithmIdNull" (any case); otherwise the
    // negation of the CMS option of that name (true without CMS options).
    bool includeAlgorithmIdNull(LogBase &log) const;
    // The CMS options "ValidateTimestampTokens", "DigestData" and "ConstructedOctets": true only
    // when the member's text is "true" in any case.
    bool wantValidateTimestampTokens() const;
    bool wantDigestedData() const;
    bool wantConstructedOctets() const;

    SocketParams *m_socketParams; // not owned
    PkiHttpClient *m_tsaHttp;     // owned; null: the time-stamp request makes a client of its own
    ClsJsonObject *m_cmsOptions;  // one reference held, or null
    int32_t m_signingHashAlg;     // hash id of the signature being made
    bool m_cadesEnabled;          // adds signingCertificate, enables the legacy policy attribute
    bool m_ltvEnabled;            // enables the "ltvOcsp" revocation-values attribute
    ExtPtrArrayRc m_extraCerts;   // further certificates for the certificates field
    ExtPtrArray m_ocspResponses;  // owned DataBuffers: DER OCSP responses
    ExtPtrArray m_crls;           // owned DataBuffers: DER CRLs
    XString m_policyOid;
    XString m_policyUri;
    XString m_policyHashB64;
    XString m_signingAttributes; // JSON text naming the signed attributes
    bool m_forceSigningCertV2;   // signingCertificateV2 only, AlgorithmIdentifiers without NULL

private:
    bool cmsOption(const char *name) const;
};

} // namespace sarvik
