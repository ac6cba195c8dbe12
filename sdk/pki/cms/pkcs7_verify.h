// Helpers that the parts of the CMS signature verifier share.
#pragma once

#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsjsonobject.h"

namespace sarvik {

// "signerInfo[<index>]." followed by rest, into out. The index is written out, so that a path does
// not depend on the JSON object's shared "[i]" index, which nested verifications move.
bool cmsSignerJsonPath(int signerIndex, const char *rest, StringBuffer &out);

// prefix + member = value (a string), written when the value is not empty unless allowEmpty; a
// record that cannot be written is left out.
void cmsJsonPut(ClsJsonObject &json, const StringBuffer &prefix, const char *member, const char *value,
                bool allowEmpty = false);
void cmsJsonPutBool(ClsJsonObject &json, const StringBuffer &prefix, const char *member, bool value);

// The JSON object's path prefix replaced for the length of a scope (nothing without an object).
class CmsJsonPrefixScope {
public:
    CmsJsonPrefixScope(ClsJsonObject *json, const char *prefix) : m_json(json) {
        if (!m_json) return;
        m_json->getPathPrefix(m_saved);
        m_json->setPathPrefix(prefix);
    }
    ~CmsJsonPrefixScope() {
        if (m_json) m_json->setPathPrefix(m_saved.getUtf8());
    }
    CmsJsonPrefixScope(const CmsJsonPrefixScope &) = delete;
    CmsJsonPrefixScope &operator=(const CmsJsonPrefixScope &) = delete;

private:
    ClsJsonObject *m_json;
    XString m_saved;
};

} // namespace sarvik
