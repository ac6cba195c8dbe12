// Address lists of RFC 5322 section 3.4 (name-addr, addr-spec and the lenient forms mail really
// carries), with display names encoded by RFC 2047.
#include "sdk/mime/emailaddress.h"

#include <cstring>
#include <new>

#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/mimewords.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/mimecharset.h"

namespace sarvik {

namespace {

// kFailed: memory ran out while a token was read.
enum TokenKind {
    kFailed = 0,
    kWord = 1,
    kQuoted = 2,
    kEncoded = 3,
    kOpen = 4,
    kClose = 5,
    kSeparator = 6,
    kEnd = 7,
    kError = 8,
    kComment = 9
};

constexpr uint32_t kFoldWidth = 68;

const char *const kX400Keys[] = {"/PN=", "/C=", "/O=", "/OU=", "/G=", "/I=", "/S=", "/ADMD=", "/PRMD="};

// Where the tokens are read from. A '(' that opens no balanced comment is an ordinary byte, as it
// always was here; after the first such '(' no comment is looked for again, so that a text full of
// them is still read in one pass.
struct TokenCursor {
    const char *p;
    bool noMoreComments = false;
};

// The byte after the ')' that closes the comment opening at p, over nested comments and quoted
// pairs (RFC 5322 section 3.2.2); null when the text ends first.
const char *commentEnd(const char *p) {
    size_t depth = 0;
    for (; *p; ++p) {
        if (*p == '\\') {
            if (!*++p) return nullptr;
        } else if (*p == '(') {
            ++depth;
        } else if (*p == ')' && --depth == 0) {
            return p + 1;
        }
    }
    return nullptr;
}

// The end of the comment that opens at `at`, or null when none does.
const char *balancedCommentAt(TokenCursor &c, const char *at) {
    if (*at != '(' || c.noMoreComments) return nullptr;
    const char *end = commentEnd(at);
    if (!end) c.noMoreComments = true;
    return end;
}

// The comment as one token, each run of white space (folding included) made one space.
int readComment(TokenCursor &c, const char *end, StringBuffer &tok) {
    for (; c.p < end; ++c.p) {
        if (isWhite(*c.p) && isWhite(c.p[1])) continue;
        if (!tok.appendChar(isWhite(*c.p) ? ' ' : *c.p)) return kFailed;
    }
    return kComment;
}

// A word runs to white space (folding included), a quote, a comma or an angle bracket; a ';'
// inside a word does not end it.
bool endsWord(char c) {
    return c == '\0' || isWhite(c) || c == '"' || c == ',' || c == '<' || c == '>';
}

// Once the word holds an at sign a comment ends it too: no domain holds a '(', so "a@b.c(note)" is
// the address a@b.c and a comment.
int readWord(TokenCursor &c, StringBuffer &tok) {
    const char *start = c.p;
    bool sawAt = false;
    for (; !endsWord(*c.p); ++c.p) {
        if (sawAt && balancedCommentAt(c, c.p)) break;
        sawAt = sawAt || *c.p == '@';
    }
    return tok.appendN(start, static_cast<size_t>(c.p - start)) ? kWord : kFailed;
}

// "=?" charset "?" B|Q "?" text "?=", none of it white space.
int readEncodedWord(const char *&p, StringBuffer &tok) {
    const char *q = p + 2;
    while (*q && *q != '?' && !isWhite(*q))
        ++q;
    bool ok = *q == '?' && q > p + 2 && std::strchr("BQbq", q[1]) && q[1] && q[2] == '?';
    const char *end = nullptr;
    if (ok) {
        for (const char *r = q + 3; *r && !isWhite(*r); ++r) {
            if (r[0] == '?' && r[1] == '=') {
                end = r + 2;
                break;
            }
        }
        ok = end != nullptr;
    }
    if (!ok) {
        end = q > p + 2 ? q : p + 2;
        if (!tok.appendN(p, static_cast<size_t>(end - p))) return kFailed;
        p = end;
        return kError;
    }
    if (!tok.appendN(p, static_cast<size_t>(end - p))) return kFailed;
    p = end;
    return kEncoded;
}

int readQuoted(TokenCursor &c, StringBuffer &tok) {
    const char *&p = c.p;
    ++p;
    while (*p && *p != '"') {
        if (*p == '\\' && p[1]) ++p;
        if (!tok.appendChar(*p++)) return kFailed;
    }
    if (*p == '"') ++p;
    // An X.400 address is a quoted local part such as "/PN=.../O=..." directly followed by "@domain".
    if (*p == '@') {
        for (const char *key : kX400Keys) {
            if (!tok.beginsWith(key)) continue;
            StringBuffer x400;
            if (!x400.appendChar('"') || !x400.appendSb(tok) || !x400.appendChar('"') || readWord(c, x400) == kFailed)
                return kFailed;
            tok.takeSb(x400);
            return kWord;
        }
    }
    return kQuoted;
}

int nextAddressToken(TokenCursor &c, StringBuffer &tok) {
    tok.clear();
    const char *&p = c.p;
    while (isWhite(*p))
        ++p;
    if (const char *end = balancedCommentAt(c, p)) return readComment(c, end, tok);
    switch (*p) {
    case '\0':
        return kEnd;
    case '<':
        ++p;
        return kOpen;
    case '>':
        ++p;
        return kClose;
    case ',':
    case ';':
        ++p;
        return kSeparator;
    case '"':
        return readQuoted(c, tok);
    default:
        break;
    }
    if (p[0] == '=' && p[1] == '?') return readEncodedWord(p, tok);
    return readWord(c, tok);
}

bool isAddressWord(const StringBuffer &word) {
    return word.containsChar('@') || word.contains("CN=") || word.contains("PN=");
}

bool hasEncodedWordIn(const StringBuffer &s) {
    return s.containsNoCase("?B?") || s.containsNoCase("?Q?");
}

// The list parser: one pending mailbox filled token by token, appended once its address is known.
class ListParser {
public:
    ListParser(ExtPtrArray &out, int depth, LogBase &log) : m_out(out), m_depth(depth), m_log(log) {}
    ~ListParser() { delete m_pending; }
    ListParser(const ListParser &) = delete;
    ListParser &operator=(const ListParser &) = delete;

    bool run(const char *text);

private:
    enum State { kStart, kInName, kInAngle, kAfterAngle, kAfterAddress };

    bool appendPending() {
        m_nameWithoutComments.clear();
        if (!m_pending->m_addr.isEmpty()) {
            if (!m_out.appendObject(m_pending)) return false;
        } else {
            delete m_pending;
        }
        m_pending = _svEmailAddress::createNewObject();
        return m_pending != nullptr;
    }
    [[nodiscard]] bool takeAddress(const StringBuffer &addr) {
        m_pending->m_addr.setFromSbUtf8(addr);
        return appendPending();
    }
    // The name gets the token; the same name without its comments is kept apart, for a name that
    // turns out to be the address.
    [[nodiscard]] bool addToName(const StringBuffer &tok, bool spaceFirst, bool comment) {
        if (spaceFirst && !m_pending->m_name.isEmpty()) m_pending->m_name.appendUtf8(" ");
        m_pending->m_name.appendSbUtf8(tok);
        if (comment) return true;
        return (!spaceFirst || m_nameWithoutComments.isEmpty() || m_nameWithoutComments.appendChar(' ')) &&
               m_nameWithoutComments.appendSb(tok);
    }
    [[nodiscard]] bool startName(const StringBuffer &tok) {
        m_pending->m_name.clear();
        m_nameWithoutComments.clear();
        return addToName(tok, false, false);
    }
    // A mailbox that has only a name: an encoded name is decoded and read again, any other name is
    // taken as the address, without the comments it held.
    bool closePending() {
        if (!m_pending->m_name.isEmpty() && m_pending->m_addr.isEmpty()) {
            StringBuffer name;
            if (!name.appendSb(m_pending->m_name.getUtf8Sb())) return false;
            if (hasEncodedWordIn(name)) {
                QB_DecodeToUtf8(name, m_log);
                m_pending->clear();
                m_pending->loadSingleEmailAddr(name.getString(), m_depth, m_log);
            } else {
                m_pending->m_addr.setFromSbUtf8(m_nameWithoutComments);
                m_pending->m_name.clear();
            }
        }
        return appendPending();
    }
    // The start state's handling, shared by the states that fall back to it.
    bool startToken(int kind, const StringBuffer &tok, State &state) {
        if (kind == kWord && isAddressWord(tok)) {
            state = kAfterAddress;
            return takeAddress(tok);
        }
        if (kind == kWord || kind == kQuoted || kind == kEncoded) {
            state = kInName;
            return startName(tok);
        }
        state = kind == kOpen ? kInAngle : kStart;
        return true;
    }

    ExtPtrArray &m_out;
    int m_depth;
    LogBase &m_log;
    _svEmailAddress *m_pending = nullptr;
    StringBuffer m_nameWithoutComments;
};

bool ListParser::run(const char *text) {
    m_pending = _svEmailAddress::createNewObject();
    if (!m_pending) return false;
    TokenCursor cursor{text};
    StringBuffer tok;
    State state = kStart;
    bool prevWord = false;
    for (;;) {
        const int kind = nextAddressToken(cursor, tok);
        if (kind == kFailed) return false;
        if (kind == kEnd) break;
        // A comment stands where white space could (RFC 5322 section 3.2.2): never an address of
        // its own. Within a display name it stays part of the name, as people write "Jean (Sales)".
        if (kind == kComment) {
            if (state != kInName) continue;
            if (!addToName(tok, true, true)) return false;
            prevWord = true;
            continue;
        }
        const bool addressWord = kind == kWord && isAddressWord(tok);
        const bool nameToken = kind == kWord || kind == kQuoted || kind == kEncoded;
        bool ok = true;
        switch (state) {
        case kStart:
            ok = startToken(kind, tok, state);
            break;
        case kInName:
            if (addressWord) {
                state = kAfterAddress;
                ok = takeAddress(tok);
            } else if (nameToken) {
                ok = addToName(tok, prevWord, false);
            } else if (kind == kOpen) {
                state = kInAngle;
            } else if (kind == kSeparator) {
                state = kStart;
                ok = closePending();
            } else {
                state = kStart;
            }
            break;
        case kInAngle:
            if (addressWord) {
                state = kAfterAngle;
                ok = takeAddress(tok);
            } else if (kind == kWord) {
                const char *gt = std::strchr(cursor.p, '>');
                if (gt) {
                    ok = tok.appendN(cursor.p, static_cast<size_t>(gt - cursor.p));
                    cursor.p = gt;
                    state = kAfterAngle;
                    ok = ok && takeAddress(tok);
                } else {
                    ok = addToName(tok, prevWord, false);
                    state = kInName;
                }
            } else if (kind == kQuoted || kind == kEncoded) {
                ok = addToName(tok, prevWord, false);
                state = kInName;
            } else if (kind != kOpen) {
                state = kStart;
            }
            break;
        case kAfterAngle:
            if (kind == kClose)
                state = kAfterAddress;
            else
                ok = startToken(kind, tok, state);
            break;
        case kAfterAddress:
            if (kind == kSeparator)
                state = kStart;
            else
                ok = startToken(kind, tok, state);
            break;
        }
        if (!ok) return false;
        prevWord = kind == kWord;
    }
    if (!m_pending->m_name.isEmpty()) return closePending();
    return true;
}

[[nodiscard]] bool replaceInRange(StringBuffer &s, uint32_t from, uint32_t to, char c, const char *with) {
    StringBuffer out;
    bool ok = true;
    for (uint32_t i = 0; ok && i < s.getSize(); ++i)
        ok = i >= from && i < to && s.charAt(i) == c ? out.append(with) : out.appendChar(s.charAt(i));
    if (ok) s.takeSb(out);
    return ok;
}

int charIndexFrom(const StringBuffer &s, char c, uint32_t from) {
    for (uint32_t i = from; i < s.getSize(); ++i)
        if (s.charAt(i) == c) return static_cast<int>(i);
    return -1;
}

// The display name between double quotes, with '"' and '\' escaped.
[[nodiscard]] bool appendQuotedName(const StringBuffer &name, StringBuffer &out) {
    bool ok = out.appendChar('"');
    for (uint32_t i = 0; ok && i < name.getSize(); ++i) {
        const char c = name.charAt(i);
        if (c == '"' || c == '\\') ok = out.appendChar('\\');
        ok = ok && out.appendChar(c);
    }
    return ok && out.appendChar('"');
}

bool hasQuoteSpecial(const StringBuffer &name) {
    return name.containsAnyChar(" ()<>@,;:\\\".[]");
}

} // namespace

bool hasControlByte(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

_svEmailAddress *_svEmailAddress::createNewObject() {
    return new (std::nothrow) _svEmailAddress();
}

void _svEmailAddress::clear() {
    m_name.clear();
    m_addr.clear();
}

void _svEmailAddress::copyFrom(const _svEmailAddress &other) {
    if (&other == this) return;
    m_name.copyFromX(other.m_name);
    m_addr.copyFromX(other.m_addr);
}

bool _svEmailAddress::replaceInAddress(const char *text, const char *replacement) {
    if (!text || !*text) return false;
    const uint32_t a = m_addr.replaceAllUtf8(text, replacement ? replacement : "", false);
    const uint32_t n = m_name.replaceAllUtf8(text, replacement ? replacement : "", false);
    return a + n > 0;
}

bool _svEmailAddress::parseEmailAddressList(const char *text, ExtPtrArray &out, int depth, LogBase &log) {
    LogContextExitor ctx(log, "parseEmailAddressList", log.isVerbose());
    if (depth > kMaxDepth || !text) return false;
    StringBuffer work(text);
    StringBuffer trimmed(text);
    trimmed.trimWhitespace();
    // A whole list sent as one encoded word is read as plain text.
    if (work.beginsWith("=?") && trimmed.endsWith("?=")) QB_DecodeToUtf8(work, log);
    ListParser parser(out, depth, log);
    return parser.run(work.getString());
}

bool _svEmailAddress::loadSingleEmailAddr(const char *text, int depth, LogBase &log) {
    LogContextExitor ctx(log, "loadSingleEmailAddr", log.isVerbose());
    if (!isAlive() || !text) return false;
    StringBuffer s(text);
    // 1. A quoted display name holding angle brackets or at signs before the real address.
    if (s.countCharOccurrences('<') > 1 && s.beginsWith("\"")) {
        const int close = charIndexFrom(s, '"', 1);
        if (close > 0 && charIndexFrom(s, '<', static_cast<uint32_t>(close)) > close) {
            const uint32_t end = static_cast<uint32_t>(close);
            if (!replaceInRange(s, 1, end, '@', "_ATSYM_") || !replaceInRange(s, 1, end, '<', "_LT9201344_") ||
                !replaceInRange(s, 1, end, '>', "_GT9201344_"))
                return false;
        }
    }
    // 2. At signs outside the bracketed address belong to the name.
    if (s.containsChar('<') && s.containsChar('>') && s.countCharOccurrences('@') > 1) {
        const int lt = charIndexFrom(s, '<', 0);
        const int gt = charIndexFrom(s, '>', static_cast<uint32_t>(lt));
        if (gt > lt) {
            const uint32_t size = s.getSize();
            StringBuffer before, after, joined;
            const bool ok = before.appendN(s.getString(), static_cast<size_t>(lt)) &&
                            after.appendN(s.getString() + gt + 1, size - static_cast<uint32_t>(gt) - 1) &&
                            replaceInRange(before, 0, before.getSize(), '@', "_ATSYM_") &&
                            replaceInRange(after, 0, after.getSize(), '@', "_ATSYM_") && joined.appendSb(before) &&
                            joined.appendN(s.getString() + lt, static_cast<size_t>(gt - lt + 1)) &&
                            joined.appendSb(after);
            if (!ok) return false;
            s.takeSb(joined);
        }
    }
    // 3. A quoted local part ("john.smith"@example.com) is read unquoted and quoted again after.
    bool quotedLocalPart = false;
    const char *qa = s.findSubstr("\"@");
    if (qa) {
        const int at = static_cast<int>(qa - s.getString());
        int open = -1;
        for (int i = at - 1; i >= 0; --i) {
            if (s.charAt(static_cast<uint32_t>(i)) == '"') {
                open = i;
                break;
            }
        }
        StringBuffer fixed;
        for (int i = 0; i < static_cast<int>(s.getSize()); ++i) {
            if (i == at) continue;
            if (!fixed.appendChar(i == open ? ' ' : s.charAt(static_cast<uint32_t>(i)))) return false;
        }
        s.takeSb(fixed);
        quotedLocalPart = true;
    }
    // 4. A display name holding a comma is put between quotes, so the list parser keeps it whole.
    if (s.containsChar(',') && s.containsChar('<')) {
        const int lt = charIndexFrom(s, '<', 0);
        StringBuffer name, rest;
        if (!name.appendN(s.getString(), static_cast<size_t>(lt)) || !rest.append(s.getString() + lt)) return false;
        name.trimWhitespace();
        name.replaceAllOccurrences("\\\"", "_ESCAPED_DQUOTE_");
        name.removeCharOccurrences('"');
        name.replaceAllOccurrences("_ESCAPED_DQUOTE_", "\\\"");
        rest.replaceAllOccurrences("< ", "<");
        rest.replaceAllOccurrences(",", "_COMMA_IN_ADDR_");
        s.clear();
        if (!s.append3("\"", name.getString(), "\" ") || !s.appendSb(rest)) return false;
    }
    // 5. The first address of the prepared text, placeholders undone.
    m_name.clear();
    m_addr.clear();
    ExtPtrArray list;
    list.setOwnsObjects(true);
    parseEmailAddressList(s.getString(), list, depth + 1, log);
    _svEmailAddress *first = static_cast<_svEmailAddress *>(list.elementAt(0));
    if (!first) return false;
    StringBuffer name, addr;
    if (!name.appendSb(first->m_name.getUtf8Sb()) || !addr.appendSb(first->m_addr.getUtf8Sb())) return false;
    name.replaceAllOccurrences("_ATSYM_", "@");
    name.replaceAllOccurrences("_LT9201344_", "<");
    name.replaceAllOccurrences("_GT9201344_", ">");
    addr.replaceAllOccurrences("_ATSYM_", "@");
    addr.replaceAllOccurrences("_COMMA_IN_ADDR_", ",");
    if (quotedLocalPart && addr.containsChar('@')) {
        if (!addr.prepend("\"")) return false;
        addr.replaceFirstOccurrence("@", "\"@", false);
    }
    // 6. A name that came out empty around a bracketed address: the address alone read again.
    if (name.isEmpty() && addr.containsChar('<') && addr.containsChar('>')) {
        ExtPtrArray again;
        again.setOwnsObjects(true);
        parseEmailAddressList(addr.getString(), again, depth + 1, log);
        _svEmailAddress *inner = static_cast<_svEmailAddress *>(again.elementAt(0));
        if (!inner) return false;
        name.clear();
        addr.clear();
        if (!name.appendSb(inner->m_name.getUtf8Sb()) || !addr.appendSb(inner->m_addr.getUtf8Sb())) return false;
    }
    m_name.setFromSbUtf8(name);
    m_addr.setFromSbUtf8(addr);
    return true;
}

bool _svEmailAddress::buildEntry(int codePage, bool quoteSpecials, bool encodeNames, bool qEncode, StringBuffer &entry,
                                 LogBase &log) {
    StringBuffer name, addr;
    if (!name.appendSb(m_name.getUtf8Sb())) return false;
    // An address never carries a control byte into a header.
    for (const char *p = m_addr.getUtf8(); *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F && !addr.appendChar(*p)) return false;
    // A name kept as encoded words (read from a list) is written afresh in this code page, never
    // as encoded words inside quotes.
    if (name.contains("=?") && hasEncodedWordIn(name)) QB_DecodeToUtf8(name, log);
    auto appendAngleAddr = [&] { return addr.isEmpty() || entry.append3(" <", addr.getString(), ">"); };
    if (!name.isEmpty() && (quoteSpecials || encodeNames)) {
        const bool needsEncoding = !name.is7bit(0) || hasControlByte(name.getString());
        if (needsEncoding && encodeNames) {
            DataBuffer bytes;
            StringBuffer charset;
            const bool converted = codePage != kCodePageUtf8 &&
                                   convertUtf8Exactly(reinterpret_cast<const uint8_t *>(name.getString()),
                                                      name.getSize(), codePage, bytes) &&
                                   codePageToCharsetName(codePage, charset);
            if (!converted) {
                bytes.clear();
                if (!bytes.append(name.getString(), name.getSize()) || !charset.setString("utf-8")) return false;
            }
            ContentCoding cc;
            cc.setQEncodeComma(true);
            if (qEncode)
                cc.encodeQWord(bytes.getData(), bytes.getSize(), charset.getString(), entry);
            else
                cc.encodeBWord(bytes.getData(), bytes.getSize(), charset.getString(), entry);
            return appendAngleAddr();
        }
        if (!needsEncoding && quoteSpecials && hasQuoteSpecial(name)) {
            if (addr.isEmpty()) return entry.appendSb(name);
            return appendQuotedName(name, entry) && appendAngleAddr();
        }
    }
    if (name.isEmpty()) return entry.appendSb(addr);
    return entry.appendSb(name) && appendAngleAddr();
}

bool _svEmailAddress::emitAsMimeField(const ExtPtrArray &list, int codePage, bool quoteSpecials, bool encodeNames,
                                      bool qEncode, StringBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "emitAsMimeField", log.isVerbose());
    if (codePage == 0) codePage = kCodePageUtf8;
    const int count = list.getSize();
    uint32_t lineLength = 0;
    StringBuffer entry;
    for (int i = 0; i < count; ++i) {
        _svEmailAddress *a = static_cast<_svEmailAddress *>(list.elementAt(i));
        if (!a) continue;
        entry.clear();
        if (!a->buildEntry(codePage, quoteSpecials, encodeNames, qEncode, entry, log)) {
            log.logError("Out of memory writing an address list.");
            return false;
        }
        const bool newLine = i > 0 && lineLength + entry.getSize() > kFoldWidth;
        if (newLine && out.endsWith(", ")) out.shorten(1);
        const bool ok =
            (!newLine || out.append("\r\n ")) && out.appendSb(entry) && (i + 1 >= count || out.append(", "));
        if (!ok) {
            log.logError("Out of memory writing an address list.");
            return false;
        }
        lineLength = (i == 0 || newLine) ? entry.getSize() + 2 : lineLength + entry.getSize() + 2;
    }
    return true;
}

bool _svEmailAddress::emitSingleAsMimeField(int codePage, bool quoteSpecials, bool encodeNames, bool qEncode,
                                            StringBuffer &out, LogBase &log) {
    ExtPtrArray one;
    one.setOwnsObjects(false);
    if (!one.appendObject(this)) return false;
    const bool ok = emitAsMimeField(one, codePage, quoteSpecials, encodeNames, qEncode, out, log);
    one.removeAllNoDelete();
    return ok;
}

void _svEmailAddress::copyAddressesToSbArray(const ExtPtrArray &list, ExtPtrArraySb &out) {
    for (int i = 0; i < list.getSize(); ++i) {
        _svEmailAddress *a = static_cast<_svEmailAddress *>(list.elementAt(i));
        if (a) out.appendSb(StringBuffer::createNewObjectFromStr(a->m_addr.getUtf8()));
    }
}

} // namespace sarvik
