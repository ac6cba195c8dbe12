/*
 * Holds the settings of a CMS signature and answers questions about them. Callers set the public
 * fields directly, and each query reads them afresh, so an answer can change between two calls.
 * The JSON options are read through cmsOption, which says false when there is no options object.
 */
#include "sdk/pki/cms/cades.h"

#include "sdk/core/log.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/cert/pkihttpclient.h"

namespace sarvik {

_clsCades::_clsCades()
    : m_socketParams(nullptr), m_tsaHttp(nullptr), m_cmsOptions(nullptr), m_signingHashAlg(7), m_cadesEnabled(false),
      m_ltvEnabled(false), m_forceSigningCertV2(false) {
    // The arrays delete their DataBuffers themselves, so the destructor has no loop for them.
    m_ocspResponses.setOwnsObjects(true);
    m_crls.setOwnsObjects(true);
    // The member "signingTime" has no value: the lenient JSON reader takes it with the next one's.
    (void)m_signingAttributes.setFromUtf8("{ \"contentType\": 1, \"signingTime\", \"messageDigest\": 1 }");
}

_clsCades::~_clsCades() {
    if (m_cmsOptions) m_cmsOptions->decRefCount();
    m_cmsOptions = nullptr;
    delete m_tsaHttp;
    m_tsaHttp = nullptr;
}

void _clsCades::getPolicyOid(XString &out) const {
    (void)out.copyFromX(m_policyOid);
}

void _clsCades::getPolicyUri(XString &out) const {
    (void)out.copyFromX(m_policyUri);
}

void _clsCades::getPolicyHash(XString &out) const {
    (void)out.copyFromX(m_policyHashB64);
}

bool _clsCades::hasLegacyPolicy() const {
    return m_cadesEnabled && !m_policyUri.isEmpty() && !m_policyOid.isEmpty();
}

bool _clsCades::hasIcpBrasilAttributes() {
    // A plain text search, not a JSON lookup: the word counts wherever it stands, in a name or in
    // a value.
    return m_signingAttributes.containsUtf8("icpbrasil");
}

bool _clsCades::includeAlgorithmIdNull(LogBase &log) const {
    // The log's option wins over the JSON options; with neither set, the NULL is included.
    if (log.hasUncommonOption("OmitAlgorithmIdNull")) return false;
    return !m_cmsOptions || !cmsOption("OmitAlgorithmIdNull");
}

bool _clsCades::wantValidateTimestampTokens() const {
    return cmsOption("ValidateTimestampTokens");
}

bool _clsCades::wantDigestedData() const {
    return cmsOption("DigestData");
}

bool _clsCades::wantConstructedOctets() const {
    return cmsOption("ConstructedOctets");
}

bool _clsCades::cmsOption(const char *name) const {
    return m_cmsOptions && m_cmsOptions->boolAtPath(name);
}

} // namespace sarvik
