// ClsStringBuilder: a growable text as a public object. Downloads append to it, and its content
// can be replaced by its own encoded form (URL, Base64, hex, quoted-printable...) in a charset.
#pragma once

#include "sdk/core/clsbase.h"
#include "sdk/core/xstring.h"

namespace sarvik {

class ClsStringBuilder : public ClsBase {
public:
    static ClsStringBuilder *createNewObject(); // null when memory is exhausted
    ~ClsStringBuilder() override = default;

    bool Append(XString &text);
    // The content converted to the charset and encoded; it is replaced only when that succeeds.
    // An encoding name that is not known fails and leaves the content as it was.
    bool Encode(XString &encoding, XString &charset);
    bool getAsString(XString &out) override;

    // The content itself, for the classes that fill the builder; the caller holds the lock.
    XString &content() { return m_content; }

private:
    ClsStringBuilder() = default;

    XString m_content;
};

} // namespace sarvik
