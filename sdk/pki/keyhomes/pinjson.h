// PIN texts that name several PINs by role, {"user":"1234","admin":"87654321"}, as card and token
// logins take them.
#pragma once

#include "sdk/core/stringbuffer.h"

namespace sarvik {

class _svJsonDoc;

// The text and the parsed document are held in memory that is wiped when freed.
class JsonPins {
public:
    JsonPins();
    ~JsonPins();
    JsonPins(const JsonPins &) = delete;
    JsonPins &operator=(const JsonPins &) = delete;

    // A text with a brace, a colon or a quote is read as JSON, never as one plain PIN.
    static bool looksLikeJson(const char *text);
    // Only a whole object is taken: the tolerant parser would make an object of "12:34" or of a
    // text cut short, which would present no PIN and succeed. Logs nothing (the parser's lines may
    // quote the text).
    [[nodiscard]] bool load(const StringBuffer &text);
    int count() const;
    // pin is made secure before it receives the member's text.
    [[nodiscard]] bool at(int i, StringBuffer &role, StringBuffer &pin) const;

private:
    _svJsonDoc *m_doc;
};

} // namespace sarvik
