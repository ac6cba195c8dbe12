// The charset that an HTML body declares (META tags, else the XML declaration), and the edits that
// make it agree with the charset of the MIME part carrying it: complete a fragment into an
// html/head/body skeleton, drop the content-type META tags, put a fresh one right after the head
// start tag. Text is handled as bytes.
#pragma once

#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;

class _svHtmlHelp {
public:
    virtual ~_svHtmlHelp() = default;

    // Inserts the html, head and body tags that are missing; true when the text changed.
    static bool ensureHtmlSkeleton(StringBuffer &html);
    // A content-type META tag naming the charset right after the head start tag (the skeleton is
    // completed first); false when there is no head start tag or the text cannot grow.
    static bool addCharsetMetaTag(StringBuffer &html, const char *charset, LogBase &log);
    // Drops every META tag whose http-equiv is content-type and whose content is not empty; the
    // other tags, charset-only ones included, stay as they were. False (text unchanged) when memory
    // runs out.
    static bool removeCharsetMetaTags(StringBuffer &html, LogBase &log);
    // The declared charset name (normalised when a META tag gives it), empty when none.
    static void getHtmlCharset(const StringBuffer &html, StringBuffer &out);
    // The search behind getHtmlCharset; utf16Seen tells that a UTF-16 or UTF-32 name was passed over.
    static void findHtmlCharset(const char *html, StringBuffer &out, bool &utf16Seen);
    // One tag rewritten with single spaces between attributes, no blanks around '=', and every
    // value quoted. A log (may be null) gets the input and the output.
    static void cleanTag(const char *tag, StringBuffer &out, LogBase *log);
    // The trimmed value of a quoted attribute (backslashes turned into '/'), empty when absent.
    static void getHtmlAttribute(const char *tag, const char *name, StringBuffer &out);
};

} // namespace sarvik
