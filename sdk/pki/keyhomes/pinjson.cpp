/*
 * Splits a PIN text holding a JSON object into pairs of role and PIN. The caller asks
 * looksLikeJson first, then calls load, and then walks the members with count and at, which read
 * the document that load built. Each buffer the text passes through is marked secure before the
 * text is put in it.
 */
#include "sdk/pki/keyhomes/pinjson.h"

#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/doc/jsondoc.h"

namespace sarvik {

JsonPins::JsonPins() : m_doc(nullptr) {}

JsonPins::~JsonPins() {
    SarvikObject::deleteObject(m_doc);
}

bool JsonPins::looksLikeJson(const char *text) {
    return std::strpbrk(text, "{}:\"") != nullptr;
}

bool JsonPins::load(const StringBuffer &text) {
    SarvikObject::deleteObject(m_doc);
    m_doc = _svJsonDoc::createNewObject();
    if (!m_doc) return false;
    m_doc->source().setSecure(true);
    StringBuffer trimmed;
    trimmed.setSecure(true);
    if (!trimmed.appendSb(text)) return false;
    trimmed.trimWhitespace();
    if (!trimmed.beginsWith("{") || !trimmed.endsWith("}")) return false;
    DataBuffer json;
    json.setSecure(true);
    if (!json.append(trimmed.getString(), trimmed.getSize())) return false;
    LogNull quiet;
    return parseJsonDoc(m_doc, json, true, nullptr, quiet) && m_doc->top();
}

int JsonPins::count() const {
    return m_doc && m_doc->top() ? m_doc->top()->numMembers() : 0;
}

bool JsonPins::at(int i, StringBuffer &role, StringBuffer &pin) const {
    pin.setSecure(true);
    // count() is 0 without a parsed document, so from index 0 up this test also guards m_doc.
    return i < count() && m_doc->top()->nameAt(i, role) && m_doc->top()->valueTextAt(i, pin);
}

} // namespace sarvik
