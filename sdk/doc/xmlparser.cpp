// The forgiving XML scanner: one pass over UTF-8 text, never an error. It accepts mismatched end
// tags, ignores text outside the root element and returns whatever tree it has built when the
// text ends or breaks off; only running out of memory gives no tree at all (a partial one would
// pass for the document). Content is kept exactly as it stood in the source; attribute values
// are decoded. Every delimiter it looks for is ASCII, so the text is treated as bytes; the first
// NUL byte ends the text.
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"
#include "sdk/doc/xmltree.h"

namespace sarvik {

namespace {

// The byte classes the scanner stops at. The terminating NUL ends every scan.
enum : uint8_t {
    kWhite = 1,       // space, TAB, CR, LF
    kTagNameEnd = 2,  // white space, '/', '>'
    kAttrNameEnd = 4, // white space, '=', '/', '>'
    kEndTagEnd = 8,   // '<', '>'
    kNameByte = 16,   // kept by the tag rule: letters, digits, ':', '!', '-', '.', '_', 0x80 and above
};

struct ByteClasses {
    uint8_t of[256];
};

constexpr ByteClasses makeByteClasses() {
    ByteClasses t{};
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        uint8_t k = 0;
        if (isWhite(c)) k |= kWhite | kTagNameEnd | kAttrNameEnd;
        if (c == '/' || c == '>') k |= kTagNameEnd | kAttrNameEnd;
        if (c == '=') k |= kAttrNameEnd;
        if (c == '<' || c == '>') k |= kEndTagEnd;
        if (b >= 0x80 || isAsciiAlnum(c) || c == ':' || c == '!' || c == '-' || c == '.' || c == '_') k |= kNameByte;
        t.of[b] = k;
    }
    t.of[0] = kTagNameEnd | kAttrNameEnd | kEndTagEnd;
    return t;
}

constexpr ByteClasses kClasses = makeByteClasses();

inline uint8_t classOf(char c) {
    return kClasses.of[static_cast<uint8_t>(c)];
}

inline bool isWs(char c) {
    return (classOf(c) & kWhite) != 0;
}

inline const char *skipWs(const char *p) {
    while (isWs(*p))
        ++p;
    return p;
}

// Advances to the first byte of the class or the terminating NUL.
inline const char *scanToClass(const char *p, uint8_t cls) {
    while (!(classOf(*p) & cls))
        ++p;
    return p;
}

// Advances to the first byte of the set or the terminating NUL.
const char *scanTo(const char *p, const char *set) {
    return p + std::strcspn(p, set);
}

// The first '<' or NUL at or after p; end is the text's terminator, which no read passes.
inline const char *findMarkup(const char *p, const char *end) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i nul = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, nul)));
        if (hits) return p + __builtin_ctz(static_cast<unsigned>(hits));
        p += 16;
    }
#else
    (void)end;
#endif
    while (*p && *p != '<')
        ++p;
    return p;
}

// The literal's first two bytes are compared first, so the usual mismatch costs little; the rest
// stops at the text's terminator (p[1] exists once p[0] matched a byte that is not NUL).
template <size_t N> inline bool startsWith(const char *p, const char (&s)[N]) {
    static_assert(N > 2, "a literal of two bytes or more");
    return p[0] == s[0] && p[1] == s[1] && std::strncmp(p, s, N - 1) == 0;
}
bool startsWithNoCase(const char *p, const char *s) {
    return strNICmpNullSafe(p, s, std::strlen(s)) == 0;
}

// Attribute and declaration values are stored decoded: the five named references and, when the
// value holds a numeric reference, the three that the serialiser writes for TAB, LF and CR.
void decodeAttrValue(StringBuffer &v, bool numeric) {
    if (!v.containsChar('&')) return;
    if (numeric && v.containsChar('#')) {
        v.replaceAllOccurrences("&#x9;", "\t");
        v.replaceAllOccurrences("&#xA;", "\n");
        v.replaceAllOccurrences("&#xD;", "\r");
    }
    v.replaceAllOccurrences("&lt;", "<");
    v.replaceAllOccurrences("&gt;", ">");
    v.replaceAllOccurrences("&quot;", "\"");
    v.replaceAllOccurrences("&apos;", "'");
    v.replaceAllOccurrences("&amp;", "&");
}

} // namespace

class XmlScanner {
public:
    // text is NUL-terminated after its length (and may end earlier, at its first NUL).
    XmlScanner(const char *text, uint32_t length, bool autoTrim, bool replaceExisting, bool lowercaseNames)
        : m_p(text), m_end(text + length), m_doc(nullptr), m_store(nullptr), m_root(nullptr), m_current(nullptr),
          m_autoTrim(autoTrim), m_plainAttrs(!replaceExisting && !lowercaseNames), m_replaceExisting(replaceExisting),
          m_done(false) {
        // Names repeated in a start tag are dropped once it ends, not one by one as they are read.
        m_attrs.setLowercaseNames(lowercaseNames);
    }

    TreeNode *run();

private:
    void textStep();
    void cdataRule();
    void markup();
    void comment();
    void doctype();
    void instruction();
    void endTag();
    void startTag();
    // Reads the attributes from p up to the tag's '>' (or the end of the text), where it returns; a
    // '/' among them marks the tag self-closing.
    const char *readAttributes(const char *p, bool *selfClosing);
    bool addAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen, bool references);
    bool moveSpansToSet();
    AttributeSet *placeSpans();
    void readDeclAttributes();
    bool addText(const char *run, uint32_t n);
    // Appends a and then b to the current element's content: one copy in the store while it has
    // none, its own buffer once there is more.
    bool appendContent(const char *a, uint32_t an, const char *b, uint32_t bn);
    void trimBetweenChildren();
    TreeNode *newChild();
    // The children the current element has so far.
    uint32_t childCount() const { return m_pending.size() - m_firstChild[m_firstChild.size() - 1]; }
    // Gives the current element its array of children and makes its parent current.
    bool closeCurrent();
    bool finish();
    void discard();
    // Ends the scan and gives no tree.
    void outOfMemory() { m_noMemory = m_done = true; }
    void skipPast(char c) {
        const char *q = std::strchr(m_p, c);
        m_p = q ? q + 1 : m_p + std::strlen(m_p);
    }

    const char *m_p;
    const char *m_end;
    TreeInfo *m_doc;
    TreeStore *m_store;
    TreeNode *m_root;
    TreeNode *m_current;
    bool m_autoTrim;
    bool m_plainAttrs; // names are neither lower-cased nor replaced: attributes are appended as read
    bool m_replaceExisting;
    bool m_done, m_noMemory = false;
    // The children of the open elements, in order, that have no array of their own yet, and for
    // each open element (outermost first) where its own begin.
    StoreArray<TreeNode *> m_pending;
    StoreArray<uint32_t> m_firstChild;
    // The start tag's attributes: as spans of the text while each goes in as it stands (the usual
    // case), else in an attribute set that applies its rules; copied into the store when it ends.
    struct AttrSpan {
        const char *name;
        const char *value;
        uint32_t nameLen;
        uint32_t valueLen;
    };
    StoreArray<AttrSpan> m_spans;
    uint32_t m_spanText = 0; // their names' and values' length: parts of a text shorter than 4 GiB
    AttributeSet m_attrs;
    StoreArray<AttributeSet::NameOrder> m_attrOrder; // scratch for dropping repeated names
    // Without autoTrim, the whitespace before the current text run, in the text.
    const char *m_space = nullptr;
    uint32_t m_spaceLen = 0;
    StringBuffer m_name, m_value;
};

TreeNode *XmlScanner::run() {
    m_doc = TreeInfo::createNewObject();
    if (!m_doc) return nullptr;
    m_store = TreeStore::createForText(static_cast<size_t>(m_end - m_p));
    m_doc->m_store = m_store;
    void *place = m_store ? m_store->carve(sizeof(TreeNode)) : nullptr;
    if (!place) {
        delete m_doc;
        return nullptr;
    }
    m_root = new (place) TreeNode();
    m_root->m_storage = TreeNode::kNodeInStore;
    m_root->m_doc = m_doc;
    m_doc->m_root = m_root;
    if (!m_root->storeTag("empty", 5, 5, nullptr)) {
        delete m_doc;
        return nullptr;
    }
    while (!m_done && *m_p) {
        if (!m_current) {
            m_p = findMarkup(skipWs(m_p), m_end);
            if (!*m_p) break;
            ++m_p;
            markup();
        } else {
            textStep();
        }
    }
    if (m_noMemory || !finish()) {
        discard();
        return nullptr;
    }
    return m_root;
}

bool XmlScanner::finish() {
    // The elements still open when the text ends are kept as they are.
    while (m_current) {
        if (!closeCurrent()) return false;
    }
    return true;
}

void XmlScanner::discard() {
    // Every node is either in its parent's array or still waiting for one here.
    for (uint32_t i = 0; i < m_pending.size(); ++i)
        TreeNode::destroySubtree(m_pending[i]);
    m_pending.clear();
    delete m_doc; // the root, its arrays' subtrees and the store
    m_doc = nullptr;
}

TreeNode *XmlScanner::newChild() {
    void *place = m_store->carve(sizeof(TreeNode));
    if (!place) return nullptr;
    TreeNode *node = new (place) TreeNode();
    node->m_storage = TreeNode::kNodeInStore;
    node->m_doc = m_doc;
    node->m_parent = m_current;
    if (childCount() > 0) {
        node->m_prev = m_pending[m_pending.size() - 1];
        node->m_prev->m_next = node;
    }
    if (!m_pending.push(node)) {
        if (node->m_prev) node->m_prev->m_next = nullptr;
        TreeNode::destroy(node);
        return nullptr;
    }
    return node;
}

bool XmlScanner::closeCurrent() {
    const uint32_t first = m_firstChild[m_firstChild.size() - 1];
    const uint32_t n = m_pending.size() - first;
    if (n > 0) {
        auto *kids = static_cast<TreeNode **>(m_store->carve(static_cast<size_t>(n) * sizeof(TreeNode *)));
        if (!kids) return false;
        copyBytes(kids, m_pending.data() + first, static_cast<size_t>(n) * sizeof(TreeNode *));
        m_current->m_children.adopt(kids, n);
        m_pending.shrinkTo(first);
    }
    m_firstChild.shrinkTo(m_firstChild.size() - 1);
    m_current = m_current->m_parent;
    if (!m_current) m_done = true; // the root is closed: the rest of the text is not read
    return true;
}

bool XmlScanner::appendContent(const char *a, uint32_t an, const char *b, uint32_t bn) {
    TreeNode &node = *m_current;
    if (node.contentData())
        return node.ownContent() && node.m_content.owned->appendN(a, an) && node.m_content.owned->appendN(b, bn);
    char *text = static_cast<char *>(m_store->carve(static_cast<size_t>(an) + bn + 1));
    if (!text) return false;
    copyBytes(text, a, an);
    copyBytes(text + an, b, bn);
    text[an + bn] = 0;
    node.m_content.parsed = text;
    node.m_textLen = an + bn;
    return true;
}

bool XmlScanner::addText(const char *run, uint32_t n) {
    if (!m_autoTrim && m_spaceLen) return appendContent(m_space, m_spaceLen, run, n);
    if (m_current->contentData() && m_current->contentSize() > 0) return appendContent(" ", 1, run, n);
    return appendContent(run, n, "", 0);
}

void XmlScanner::textStep() {
    const char *ws = m_p;
    const char *p = skipWs(ws);
    if (!m_autoTrim) {
        m_space = ws;
        m_spaceLen = static_cast<uint32_t>(p - ws);
    }
    if (startsWith(p, "<![CDATA[")) {
        m_p = p;
        cdataRule();
        return;
    }
    // Markup right after the whitespace, the usual case between elements, needs no search.
    const char *end = *p == '<' ? p : findMarkup(p, m_end);
    const char *textEnd = end;
    if (m_autoTrim) {
        while (textEnd > p && isWs(textEnd[-1]))
            --textEnd;
    }
    bool ok = true;
    if (textEnd > p) {
        ok = addText(p, static_cast<uint32_t>(textEnd - p));
    } else if (!m_autoTrim && m_spaceLen && childCount() == 0) {
        // A leaf element's whitespace-only content survives.
        ok = appendContent(m_space, m_spaceLen, "", 0);
    }
    if (!ok) return outOfMemory();
    if (!*end) {
        m_p = end;
        return;
    }
    m_p = end + 1;
    // The usual markup, an end tag or a start tag right after the '<', goes straight to its rule.
    const char c = end[1];
    if (c == '/') return endTag();
    if (c == '!' && startsWith(m_p, "![CDATA[")) {
        m_p = end;
        return cdataRule();
    }
    if (c && c != '!' && c != '?' && !isWs(c)) return startTag();
    markup();
}

void XmlScanner::cdataRule() {
    for (;;) {
        m_p += 9;
        const char *end = std::strstr(m_p, "]]>");
        const char *stop = end ? end : m_p + std::strlen(m_p);
        if (!appendContent(m_p, static_cast<uint32_t>(stop - m_p), "", 0)) {
            outOfMemory();
            return;
        }
        m_current->m_cdata = 1;
        if (!end) {
            m_p = stop;
            m_done = true;
            return;
        }
        // Text after a CDATA section inside the same element is dropped.
        m_p = findMarkup(end + 3, m_end);
        if (!*m_p) return;
        if (!startsWith(m_p, "<![CDATA[")) break;
    }
    ++m_p;
    markup();
}

void XmlScanner::markup() {
    char c = *m_p;
    m_p = skipWs(m_p);
    if (!*m_p) return;
    switch (c) {
    case '!':
        if (startsWithNoCase(m_p, "!--"))
            comment();
        else if (startsWithNoCase(m_p, "!DOCTYPE"))
            doctype();
        else
            skipPast('>');
        break;
    case '?':
        ++m_p;
        instruction();
        break;
    case '/':
        endTag();
        break;
    default:
        startTag();
        break;
    }
}

void XmlScanner::comment() {
    const char *end = std::strstr(m_p + 3, "-->");
    if (!end) {
        m_done = true;
        return;
    }
    m_p = end + 3;
}

// The declaration runs until its angle brackets balance. Brackets inside quoted literals,
// comments and processing instructions of the internal subset do not count, so an entity value
// such as '&#60;x>' cannot cut the declaration short.
void XmlScanner::doctype() {
    int depth = 1;
    const char *q = m_p;
    for (; *q; ++q) {
        const char *skipTo = nullptr;
        if (*q == '"' || *q == '\'') {
            skipTo = std::strchr(q + 1, *q);
        } else if (startsWith(q, "<!--") || startsWith(q, "<?")) {
            const bool isComment = q[1] == '!';
            skipTo = isComment ? std::strstr(q + 4, "-->") : std::strstr(q + 2, "?>");
            // Unterminated, it runs to the end of the text and so does the declaration (searching
            // again from each later one would cost quadratic time).
            if (!skipTo) {
                q += std::strlen(q);
                break;
            }
        }
        if (skipTo) {
            q = skipTo + (*skipTo == '-' ? 2 : *skipTo == '?' ? 1 : 0);
            continue;
        }
        if (*q == '<')
            ++depth;
        else if (*q == '>' && --depth == 0)
            break;
    }
    if (!*q) {
        m_p = q;
        return;
    }
    StringBuffer &dt = m_root->m_doc->m_doctype;
    if (!dt.appendChar('<') || !dt.appendN(m_p, static_cast<size_t>(q + 1 - m_p)) || !dt.appendChar('\n')) {
        outOfMemory();
        return;
    }
    m_p = q + 1;
}

void XmlScanner::instruction() {
    TreeInfo *doc = m_root->m_doc;
    if (startsWithNoCase(m_p, "xml ")) {
        m_p = scanTo(m_p, " \t\r\n/>");
        m_p = skipWs(m_p);
        if (*m_p == '/') ++m_p;
        readDeclAttributes();
        return;
    }
    if (startsWithNoCase(m_p, "xml-stylesheet")) {
        const char *end = scanTo(m_p, ">");
        StringBuffer *pi = StringBuffer::createNewObject();
        if (pi && pi->appendChar2('<', '?') && pi->appendN(m_p, static_cast<size_t>(end - m_p)) &&
            pi->appendChar('>') && doc->m_stylesheets.appendSb(pi))
            pi = nullptr;
        StringBuffer::deleteSb(pi);
        // The cursor stays on the '>', which the text scan passes over.
        m_p = end;
        return;
    }
    const char *end = std::strstr(m_p, "?>");
    if (!end) {
        // Unterminated: the instruction runs to the end of the text, as a comment does.
        m_done = true;
        return;
    }
    StringBuffer &pis = doc->m_instructions;
    if (!pis.appendChar2('<', '?') || !pis.appendN(m_p, static_cast<size_t>(end + 2 - m_p)) || !pis.appendChar('\n')) {
        outOfMemory();
        return;
    }
    m_p = end + 2;
}

void XmlScanner::readDeclAttributes() {
    AttributeSet &decl = m_root->m_doc->m_declaration;
    m_p = skipWs(m_p);
    while (*m_p && *m_p != '>') {
        const char *nameEnd = scanTo(m_p, " \t\r\n=?>");
        m_name.clear();
        if (!m_name.appendN(m_p, static_cast<size_t>(nameEnd - m_p))) return outOfMemory();
        m_name.removeCharOccurrences('"');
        m_p = skipWs(nameEnd);
        m_value.clear();
        if (*m_p == '=') {
            m_p = skipWs(m_p + 1);
            bool quoted = false;
            if (*m_p == '"') {
                ++m_p;
                quoted = true;
            }
            if (*m_p == '\'') {
                ++m_p;
                quoted = true;
            }
            const char *valueEnd = scanTo(m_p, quoted ? "\"'\r\n" : " \t\r\n\"'");
            if (!m_value.appendN(m_p, static_cast<size_t>(valueEnd - m_p))) return outOfMemory();
            m_value.removeCharOccurrences('"');
            // The writer's TAB, LF and CR references too, so that a value reads back as written.
            decodeAttrValue(m_value, true);
            m_p = valueEnd;
            if (*m_p == '"') ++m_p;
            if (*m_p == '\'') ++m_p;
        }
        if (!m_name.isEmpty() &&
            !decl.addAttribute(m_name.getString(), m_name.getSize(), m_value.getString(), m_value.getSize()))
            return outOfMemory();
        while (isWs(*m_p) || *m_p == '?')
            ++m_p;
    }
    if (*m_p == '>') ++m_p;
}

void XmlScanner::trimBetweenChildren() {
    TreeNode &node = *m_current;
    if (StringBuffer *sb = node.ownedContent()) {
        sb->trimWhitespace();
        if (sb->isEmpty()) node.dropContent();
        return;
    }
    char *text = node.m_content.parsed;
    if (!text) return;
    uint32_t end = node.m_textLen, start = 0;
    while (end > 0 && isWs(text[end - 1]))
        --end;
    while (start < end && isWs(text[start]))
        ++start;
    if (start == end) {
        node.dropContent();
        return;
    }
    text[end] = 0;
    node.m_content.parsed = text + start;
    node.m_textLen = end - start;
}

void XmlScanner::endTag() {
    const char *q = scanToClass(m_p + 1, kEndTagEnd);
    m_p = *q == '>' ? q + 1 : q;
    if (!m_current) return;
    // Whitespace between child elements does not stay as content.
    if (!m_autoTrim && childCount() > 0) trimBetweenChildren();
    if (!closeCurrent()) outOfMemory();
}

void XmlScanner::startTag() {
    const char *name = m_p;
    const char *p = name;
    uint8_t all = kNameByte, k;
    while (!((k = classOf(*p)) & kTagNameEnd)) {
        all &= k;
        ++p;
    }
    if (!*p) {
        m_done = true;
        return;
    }
    const uint32_t origLen = static_cast<uint32_t>(p - name);
    uint32_t nameLen = origLen;
    if (!(all & kNameByte)) {
        m_name.clear();
        if (!m_name.appendN(name, origLen)) return outOfMemory();
        m_name.removeNonNameChars(); // also drops every '<'
        name = m_name.getString();
        nameLen = m_name.getSize();
    }
    // Only malformed markup ('< !x>', '<<!x>', '< >') gives a name that the writer could not give
    // back: one beginning with '!' would read back as markup and an empty one is written as
    // "nothing". The element takes the name that reads back.
    while (nameLen && *name == '!') {
        ++name;
        --nameLen;
    }
    if (!nameLen) {
        name = "nothing";
        nameLen = 7;
    }
    p = skipWs(p);
    bool selfClosing = false;
    if (*p == '/') {
        selfClosing = true;
        ++p;
    }
    TreeNode *node = m_current ? newChild() : m_root;
    if (!node || !node->storeTag(name, nameLen, origLen, m_store) || !m_firstChild.push(m_pending.size()))
        return outOfMemory();
    m_current = node;
    p = readAttributes(p, &selfClosing);
    if (m_done) return;
    if (m_spans.size() > 0) {
        node->m_attrs = placeSpans();
        if (!node->m_attrs) return outOfMemory();
    } else if (m_attrs.getNumAttributes() > 0) {
        if (m_replaceExisting && !m_attrs.keepLastOfEachName(m_attrOrder)) return outOfMemory();
        node->m_attrs = m_attrs.copyInto(*m_store);
        m_attrs.clear();
        if (!node->m_attrs) return outOfMemory();
        node->m_attrs->setReplaceExisting(m_replaceExisting);
    }
    m_p = *p == '>' ? p + 1 : p;
    if (selfClosing && !closeCurrent()) outOfMemory();
}

const char *XmlScanner::readAttributes(const char *p, bool *selfClosing) {
    while (*p && *p != '>') {
        const char *name = p;
        uint8_t all = kNameByte, k;
        while (!((k = classOf(*p)) & kAttrNameEnd)) {
            all &= k;
            ++p;
        }
        const uint32_t nameLen = static_cast<uint32_t>(p - name);
        p = skipWs(p);
        const char *value = p;
        uint32_t valueLen = 0;
        bool references = false;
        if (*p == '=') {
            p = skipWs(p + 1);
            // An unquoted value runs to the next quote of either kind: neither whitespace nor '>'
            // ends it.
            const char quote = (*p == '"' || *p == '\'') ? *p++ : 0;
            value = p;
            while (*p && (quote ? *p != quote : (*p != '"' && *p != '\''))) {
                references |= *p == '&';
                ++p;
            }
            valueLen = static_cast<uint32_t>(p - value);
            if (*p) ++p;
        }
        // A clean name that needs no "A" in front, no flag's treatment and a value without
        // references go in as they stand; anything else through the attribute set's rules.
        const bool asRead = m_plainAttrs && (all & kNameByte) && !references && nameLen && !isAsciiDigit(*name) &&
                            *name != '-' && *name != '.' && m_attrs.getNumAttributes() == 0;
        if (asRead ? !m_spans.push({name, value, nameLen, valueLen})
                   : !addAttribute(name, nameLen, value, valueLen, references)) {
            outOfMemory();
            return p;
        }
        m_spanText += asRead ? nameLen + valueLen : 0;
        p = skipWs(p);
        if (*p == '/') {
            *selfClosing = true;
            p = skipWs(p + 1);
        }
    }
    return p;
}

bool XmlScanner::addAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen,
                              bool references) {
    if (!moveSpansToSet()) return false;
    if (references) {
        m_value.clear();
        if (!m_value.appendN(value, valueLen)) return false;
        decodeAttrValue(m_value, true);
        value = m_value.getString();
        valueLen = m_value.getSize();
    }
    m_name.clear();
    if (!m_name.appendN(name, nameLen) || !AttributeSet::cleanName(m_name)) return false;
    return m_name.isEmpty() || m_attrs.addAttributeSb(m_name, value, valueLen);
}

// The spans read so far join the attribute set, in their order, before one that needs its rules.
bool XmlScanner::moveSpansToSet() {
    for (uint32_t i = 0; i < m_spans.size(); ++i) {
        const AttrSpan &a = m_spans[i];
        if (!m_attrs.appendAttribute(a.name, a.nameLen, a.value, a.valueLen)) return false;
    }
    m_spans.shrinkTo(0);
    m_spanText = 0;
    return true;
}

AttributeSet *XmlScanner::placeSpans() {
    const uint32_t count = m_spans.size();
    AttributeSet *set = AttributeSet::carveInStore(*m_store, AttributeSet::kFields * count, m_spanText);
    if (!set) return nullptr;
    uint32_t *fields = set->m_fields.data();
    char *text = set->m_text.data();
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; ++i, fields += AttributeSet::kFields) {
        const AttrSpan &a = m_spans[i];
        fields[0] = at;
        fields[1] = a.nameLen;
        fields[2] = a.valueLen;
        copyBytes(text + at, a.name, a.nameLen);
        at += a.nameLen;
        copyBytes(text + at, a.value, a.valueLen);
        at += a.valueLen;
    }
    m_spans.shrinkTo(0);
    m_spanText = 0;
    return set;
}

TreeNode *TreeNode::parseXmlString(const StringBuffer &text, LogBase &, bool autoTrim, bool replaceExisting,
                                   bool lowercaseNames) {
    if (text.isEmpty()) return nullptr;
    XmlScanner scanner(text.getString(), text.getSize(), autoTrim, replaceExisting, lowercaseNames);
    return scanner.run();
}

TreeNode *TreeNode::parseXmlBytes(const char *text, uint32_t n, bool autoTrim, bool replaceExisting,
                                  bool lowercaseNames) {
    StringBuffer copy;
    if (!text || n == 0 || !copy.appendN(text, n) || copy.isEmpty()) return nullptr;
    XmlScanner scanner(copy.getString(), copy.getSize(), autoTrim, replaceExisting, lowercaseNames);
    return scanner.run();
}

} // namespace sarvik
