/*
 * Collects text in one string and can replace that string with its encoded form. Encode checks the
 * encoding name, then converts and encodes into a separate string, and only then overwrites the
 * content.
 */
#include "sdk/core/clsstringbuilder.h"

#include <new>

#include "sdk/codecs/encodedispatch.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/core/lightmethod.h"

namespace sarvik {

ClsStringBuilder *ClsStringBuilder::createNewObject() {
    return new (std::nothrow) ClsStringBuilder();
}

bool ClsStringBuilder::Append(XString &text) {
    CritSecExitor lock(this);
    return m_content.appendX(text);
}

bool ClsStringBuilder::Encode(XString &encoding, XString &charset) {
    LightMethod method(this, "Encode");
    // An unknown name would otherwise leave the encoder at Base64 and report success.
    if (encodingNameToId(encoding.getUtf8()) == 0) {
        // These errors go to the object's log, while the encoder's messages go to a null log.
        getLog().logError("Unknown encoding name.");
        getLog().logDataStr("encoding", encoding.getUtf8());
        return false;
    }
    _clsEncode encoder;
    encoder.setEncodingByName(encoding);
    XString encoded;
    LogNull quiet;
    if (!encoder.encodeString(m_content, charset, false, encoded, quiet)) return false;
    // The result had to be built apart, because m_content was the encoder's input until here.
    m_content.clear();
    return m_content.appendX(encoded);
}

bool ClsStringBuilder::getAsString(XString &out) {
    CritSecExitor lock(this);
    out.clear();
    return out.appendX(m_content);
}

} // namespace sarvik
