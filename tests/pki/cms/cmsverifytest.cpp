/*
 * Loads a CMS message and verifies it, keeping "did not load" apart from "did not verify".
 * Verification reads the message and any external content from the shared folder and calls
 * loadAndVerify in its constructor, so its results are ready once it exists.
 */
#include "pki/cms/cmsverifytest.h"

#include "sdk/core/datasource.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/cms/cades.h"

namespace cmsverify {

bool loadAndVerify(cmstest::Loaded &m, const sarvik::DataBuffer &der, const sarvik::DataBuffer *content,
                   bool validateTokens, bool checkChains, bool &verified, sarvik::DataBuffer &out) {
    // Cleared first, so an early return cannot leave an older verdict standing.
    verified = false;
    if (!m.load(der)) return false;
    sarvik::_clsCades cades;
    // A failure to set the option also returns false, so callers see it as a message that did not
    // load.
    if (validateTokens) {
        cades.m_cmsOptions = sarvik::ClsJsonObject::createNewObject();
        sarvik::XString options;
        if (!options.setFromUtf8("{\"ValidateTimestampTokens\": \"true\"}") || !cades.m_cmsOptions->Load(options))
            return false;
    }
    // Has to come between load and verification; a message without signed data has nothing to set.
    if (m.p7.m_signedData) m.p7.m_signedData->m_verifySignerCertChains = checkChains;
    if (!content) {
        verified = m.p7.verifyOpaque(out, cades, *m.certs, m.log);
        return true;
    }
    sarvik::_svMemoryDataSource source;
    source.takeData(content->getData(), content->getSize());
    verified = m.p7.verifyDetachedSignature(source, cades, *m.certs, m.log);
    return true;
}

Verification::Verification(const std::string &name, const std::string &contentFile, bool validateTokens,
                           bool checkChains) {
    sarvik::DataBuffer der, external;
    cmstest::fileDer(name, der);
    if (!contentFile.empty()) {
        const std::string bytes = testsupport::readFile(cmstest::messages().dir.file(contentFile));
        EXPECT_TRUE(external.append(bytes.data(), bytes.size()));
    }
    loaded = loadAndVerify(m, der, contentFile.empty() ? nullptr : &external, validateTokens, checkChains, verified,
                           content);
}

} // namespace cmsverify
