/*
 * Finds META tags in raw HTML, normalises each with cleanTag and reads its attributes to learn or
 * change the declared charset. walkMetaTags serves both the search and the removal: it passes each
 * tag, with the text before it, to a callback that judges, copies or drops it. Attributes are read
 * from the cleaned form because getHtmlAttribute matches a name only when an equals sign and a
 * quote follow directly. Adding a charset tag leaves older ones in place, so replacing a charset
 * also takes a call to removeCharsetMetaTags.
 */
#include "sdk/codecs/htmlcharset.h"

#include <cstring>

#include "sdk/codecs/charsetnames.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"
#include "sdk/core/parseengine.h"

namespace sarvik {

namespace {

bool isTagNameChar(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.';
}

// The first start tag of the element, found ignoring case: "<head" of a header element is not one.
const char *findTagStart(const char *text, const char *name) {
    // Room for the '<', at most 14 characters of the name and the terminator.
    char pattern[16] = "<";
    std::strncat(pattern, name, sizeof(pattern) - 2);
    const size_t n = std::strlen(pattern);
    for (const char *p = strStrNoCase(text, pattern); p; p = strStrNoCase(p + 1, pattern)) {
        // The character after the match decides: a name character means a longer tag name, while a
        // blank, a '>' or the end of the text confirms the tag.
        if (!isTagNameChar(p[n])) return p;
    }
    return nullptr;
}

bool hasStartTag(const StringBuffer &html, const char *name) {
    return findTagStart(html.getString(), name) != nullptr;
}

void replaceFirst(StringBuffer &html, const char *find, const char *replacement) {
    html.replaceFirstOccurrence(find, replacement, false);
}

// Visits the META tags in order. visit(before, beforeLength, tag) receives the text since the end of
// the previous tag and the tag up to its '>' outside quotes; returning false stops the walk. The
// text after the last tag visited goes to tail when one is given.
template <class Visit> bool walkMetaTags(const char *text, Visit &&visit, StringBuffer *tail) {
    ParseEngine pe;
    if (!pe.setString(text)) return false;
    const char *start = pe.getTextStart();
    for (;;) {
        const uint32_t from = pe.getCursor();
        const char *hit = findTagStart(pe.current(), "meta");
        if (!hit) break;
        pe.setCursor(static_cast<uint32_t>(hit - start));
        StringBuffer tag;
        if (!pe.captureToCharOutsideQuotes('>', tag)) return false;
        // The '>' is added and stepped over only if the capture stopped on one; a tag cut off by
        // the end of the text is visited without it.
        if (*pe.current() == '>') {
            if (!tag.appendChar('>')) return false;
            pe.nextChar();
        }
        // An early stop also returns true and leaves tail unfilled, so a visitor that stops
        // because of an error has to record that itself, as removeCharsetMetaTags does with its ok
        // flag.
        if (!visit(start + from, static_cast<uint32_t>(hit - start) - from, tag)) return true;
    }
    return !tail || tail->append(pe.current());
}

bool isWideUnicodePage(int codePage) {
    // 1200 and 1201 are UTF-16 in little- and big-endian order, 12000 and 12001 the same for
    // UTF-32.
    return codePage == 1200 || codePage == 1201 || codePage == 12000 || codePage == 12001;
}

void finishLines(StringBuffer &out) {
    // Carriage returns go first, so a CR LF pair becomes one space.
    out.removeCharOccurrences('\r');
    out.replaceChar('\n', ' ');
}

// Appends to a string and remembers whether any append failed, so that the rewriting below reads
// straight through and is judged once at the end.
struct TagWriter {
    StringBuffer &sb;
    bool ok = true;
    void put(char c) { ok = sb.appendChar(c) && ok; }
    void put(const char *p, size_t n) { ok = sb.appendN(p, n) && ok; }
};

// The rewriting behind cleanTag; returns the name of the way it ended.
const char *cleanInto(const char *tag, TagWriter &out) {
    // Text before the first '<' is ignored. From there the tag is copied piece by piece: the name,
    // then one attribute per turn of the loop, until a '>', the end of the text or the value
    // limit.
    const char *p = tag ? std::strchr(tag, '<') : nullptr;
    if (!p) return "clean_tag_1";
    out.put('<');
    ++p;
    p = skipWhite(p);
    const char *name = p;
    // Only white space ends the name, so in "<meta>" the '>' is copied along with it. The lastChar
    // test further down then avoids adding a second one.
    while (*p && !isWhite(*p))
        ++p;
    out.put(name, static_cast<size_t>(p - name));
    p = skipWhite(p);
    if (*p == '>') {
        out.put('>');
        return "clean_tag_2";
    }
    const int kMaxValues = 100;
    for (int values = 0;;) {
        while (*p == '"' || *p == '\'')
            ++p;
        const char *attr = p;
        while (*p && !isWhite(*p) && *p != '>' && *p != '=')
            ++p;
        const size_t attrLength = static_cast<size_t>(p - attr);
        p = skipWhite(p);
        // After the blanks, a letter begins the next attribute and a '>' ends the tag, so the
        // attribute just read has no value: "disabled name=x" writes "disabled" alone and goes on
        // with "name".
        if (isAsciiLetter(*p) || *p == '>') {
            out.put(' ');
            out.put(attr, attrLength);
            if (*p != '>') continue;
            out.put('>');
            return "clean_tag_6";
        }
        // Neither a value nor another attribute follows, for example at the end of the text. The
        // name just read is not written, and the tag is closed if it is still open.
        if (*p != '=') {
            out.sb.trimWhitespace();
            if (out.sb.lastChar() != '>') out.put('>');
            finishLines(out.sb);
            return "clean_tag_3";
        }
        out.put(' ');
        out.put(attr, attrLength);
        out.put('=');
        ++p;
        p = skipWhite(p);
        // Steps over a backslash written in front of the opening quote.
        if (*p == '\\') ++p;
        StringBuffer value;
        TagWriter valueOut{value};
        char quote;
        if (*p == '"' || *p == '\'') {
            quote = *p++;
            const char *v = p;
            // A quote after a backslash does not end the value. Looking back one character is
            // valid even at the start, where it finds the opening quote.
            while (*p && !(*p == quote && p[-1] != '\\'))
                ++p;
            valueOut.put(v, static_cast<size_t>(p - v));
            // Escaped double quotes become entities, because getHtmlAttribute ends a value at the
            // next plain quote.
            value.replaceAllOccurrences("\\\"", "&quot;");
        } else {
            const char *v = p;
            while (*p && *p != '\r' && *p != '\n' && *p != ' ' && *p != '>')
                ++p;
            valueOut.put(v, static_cast<size_t>(p - v));
            // An unquoted value gets the kind of quote that it does not contain.
            quote = value.containsChar('"') ? '\'' : '"';
        }
        out.ok = out.ok && valueOut.ok;
        out.put(quote);
        out.put(value.getString(), value.getSize());
        p = skipWhite(p);
        if (*p == '"' || *p == '\'') ++p;
        // A backslash left at the end of the value would make the closing quote look escaped.
        if (out.sb.lastChar() == '\\') out.sb.shorten(1);
        out.put(quote);
        p = skipWhite(p);
        if (*p == '>') {
            out.put('>');
            finishLines(out.sb);
            return "clean_tag_4";
        }
        // Counts only attributes that have values, after writing them: the 101st ends the
        // rewriting, with no '>' added.
        if (++values > kMaxValues) {
            finishLines(out.sb);
            return "clean_tag_5";
        }
    }
}

bool isContentTypeMeta(const StringBuffer &cleanedTag, StringBuffer &content) {
    StringBuffer equiv;
    _svHtmlHelp::getHtmlAttribute(cleanedTag.getString(), "http-equiv", equiv);
    _svHtmlHelp::getHtmlAttribute(cleanedTag.getString(), "content", content);
    // content is filled in even when the answer is false; callers use it only when it is true.
    return equiv.equalsIgnoreCase("content-type") && !content.isEmpty();
}

// The charset named in a content value: after "charset=" up to the first '"', else the first ';',
// else the first space, else the end.
void charsetOfContent(const char *afterEquals, StringBuffer &out) {
    const char *end = std::strchr(afterEquals, '"');
    if (!end) end = std::strchr(afterEquals, ';');
    if (!end) end = std::strchr(afterEquals, ' ');
    if (!end) end = afterEquals + std::strlen(afterEquals);
    (void)out.appendN(afterEquals, static_cast<size_t>(end - afterEquals)); // on failure out stays empty: no name
}

// The encoding of an XML declaration, when the declaration names one in double quotes.
bool xmlDeclaredEncoding(const char *html, StringBuffer &out) {
    const char *decl = strStrNoCase(html, "<?xml ");
    if (!decl) return false;
    const char *declEnd = std::strstr(decl, "?>");
    const char *enc = strStrNoCase(decl, "encoding=\"");
    // An encoding found after the "?>" belongs to later text and not to the declaration.
    if (!enc || (declEnd && enc > declEnd)) return false;
    enc += std::strlen("encoding=\"");
    const char *close = std::strchr(enc, '"');
    if (!close) return false;
    out.clear();
    return out.appendN(enc, static_cast<size_t>(close - enc));
}

} // namespace

bool _svHtmlHelp::ensureHtmlSkeleton(StringBuffer &html) {
    bool changed = false;
    // The order matters, because each insertion is anchored on a tag that the earlier steps
    // supplied. "hello" becomes "<html>hello</html>", then gains "<head></head>" after the html
    // tag, "<body>" after "</head>" and "</body>" before "</html>".
    if (!hasStartTag(html, "html") && html.prepend("<html>")) changed = true;
    if (!html.containsNoCase("</html>") && html.append("</html>")) changed = true;
    if (!hasStartTag(html, "head")) {
        // Folds the upper-case spelling into the lower-case one that the next replacement searches
        // for.
        replaceFirst(html, "<HTML>", "<html>");
        replaceFirst(html, "<html>", "<html><head>");
        if (hasStartTag(html, "body")) {
            replaceFirst(html, "<BODY", "<body");
            replaceFirst(html, "<body", "</head><body");
        } else {
            replaceFirst(html, "</HTML>", "</html>");
            replaceFirst(html, "<head>", "<head></head>");
        }
        changed = true;
    }
    if (!hasStartTag(html, "body")) {
        replaceFirst(html, "</HEAD>", "</head>");
        replaceFirst(html, "</head>", "</head><body>");
        changed = true;
    }
    if (!html.containsNoCase("</body>")) {
        replaceFirst(html, "</HTML>", "</html>");
        replaceFirst(html, "</html>", "</body></html>");
        changed = true;
    }
    return changed;
}

bool _svHtmlHelp::addCharsetMetaTag(StringBuffer &html, const char *charset, LogBase &log) {
    const bool verbose = log.isVerbose();
    LogContextExitor ctx(log, "addCharsetMetaTag", verbose);
    if (verbose) log.logDataStr("charset", charset);
    ensureHtmlSkeleton(html);

    const char *start = findTagStart(html.getString(), "head");
    const char *gt = start ? std::strchr(start, '>') : nullptr;
    if (!gt) return false;
    StringBuffer headTag, replacement;
    // The whole start tag is copied with its attributes, so that they survive when the tag is
    // replaced by itself plus the META tag.
    if (!headTag.appendN(start, static_cast<size_t>(gt - start + 1)) || !replacement.appendSb(headTag)) return false;
    // A self-closed head tag is opened, so that the META tag comes to stand inside the element.
    replacement.replaceFirstOccurrence("/>", ">", false);
    if (!replacement.append3("<META http-equiv=\"Content-Type\" content=\"text/html;charset=", charset ? charset : "",
                             "\">"))
        return false;
    if (html.replaceFirstOccurrence(headTag.getString(), replacement.getString(), false)) return true;
    if (verbose) log.logError("Failed to replace HTML head tag.");
    return false;
}

bool _svHtmlHelp::removeCharsetMetaTags(StringBuffer &html, LogBase &) {
    StringBuffer result;
    bool ok = true;
    auto keepOthers = [&](const char *before, uint32_t beforeLength, const StringBuffer &tag) {
        ok = ok && result.appendN(before, beforeLength);
        StringBuffer cleaned, content;
        cleanTag(tag.getString(), cleaned, nullptr);
        // The cleaned form serves only for the test; a tag that stays is copied in its original
        // spelling.
        if (!isContentTypeMeta(cleaned, content)) ok = ok && result.appendSb(tag);
        return ok;
    };
    if (!walkMetaTags(html.getString(), keepOthers, &result) || !ok) return false;
    html.takeSb(result);
    return true;
}

void _svHtmlHelp::getHtmlCharset(const StringBuffer &html, StringBuffer &out) {
    bool utf16Seen = false;
    findHtmlCharset(html.getString(), out, utf16Seen);
}

void _svHtmlHelp::findHtmlCharset(const char *html, StringBuffer &out, bool &utf16Seen) {
    out.clear();
    utf16Seen = false;
    if (!html) return;

    bool found = false;
    // A name in a UTF-16 or UTF-32 page cannot describe a byte-oriented body: look further.
    auto judge = [&]() {
        // In this callback false ends the walk and true moves on to the next META tag. Ending with
        // found unset still leaves the XML declaration to be tried.
        if (out.isEmpty()) return false; // the search ends without a result
        if (isWideUnicodePage(charsetNameToCodePage(out))) {
            utf16Seen = true;
            return true;
        }
        found = true;
        return false;
    };
    auto visit = [&](const char *, uint32_t, const StringBuffer &tag) {
        StringBuffer cleaned;
        cleanTag(tag.getString(), cleaned, nullptr);
        // A charset attribute of its own takes precedence over one inside a content value, and
        // needs no http-equiv.
        getHtmlAttribute(cleaned.getString(), "charset", out);
        if (!out.isEmpty()) return judge();
        StringBuffer content;
        if (!isContentTypeMeta(cleaned, content)) return true;
        const char *named = strStrNoCase(content.getString(), "CHARSET=");
        if (named)
            charsetOfContent(named + std::strlen("CHARSET="), out);
        else
            getHtmlAttribute(cleaned.getString(), "CHARSET", out);
        return judge();
    };
    walkMetaTags(html, visit, nullptr);
    if (found) return;

    StringBuffer declared;
    if (!xmlDeclaredEncoding(html, declared)) return;
    // The code page is looked up on a copy, so that out receives the name exactly as declared.
    StringBuffer lookup;
    if (!lookup.appendSb(declared)) return;
    if (isWideUnicodePage(charsetNameToCodePage(lookup)))
        utf16Seen = true;
    else if (!out.setSb(declared))
        out.clear();
}

void _svHtmlHelp::cleanTag(const char *tag, StringBuffer &out, LogBase *log) {
    out.clear();
    if (log) log->logDataStr("cleaning_tag", tag ? tag : "");
    TagWriter writer{out};
    const char *outcome = cleanInto(tag, writer);
    if (!writer.ok) out.clear(); // no tag rather than part of one
    if (log) log->logDataSb(outcome, out);
}

void _svHtmlHelp::getHtmlAttribute(const char *tag, const char *name, StringBuffer &out) {
    out.clear();
    if (!tag || !name) return;
    StringBuffer pattern;
    if (!pattern.append2(name, "=\"")) return;
    char quote = '"';
    const char *p = strStrNoCase(tag, pattern.getString());
    if (!p) {
        // No double-quoted form was found: the last character of the pattern is exchanged, turning
        // content=" into content=' for a second search.
        pattern.shorten(1);
        if (!pattern.appendChar('\'')) return;
        quote = '\'';
        p = strStrNoCase(tag, pattern.getString());
    }
    if (!p) return;
    p += pattern.getSize();
    const char *end = std::strchr(p, quote);
    if (!end || !out.appendN(p, static_cast<size_t>(end - p))) return;
    out.trimWhitespace();
    out.replaceChar('\\', '/');
}

} // namespace sarvik
