// The XML path language: parts separated by '|', each walked from the node the previous part
// reached ("a|b[2]|..|/C/oid,1.2.*|$"), optionally creating what is missing, optionally ending in
// a return command ('*' content, '$' move, '(name)' attribute). Failures are logged only into a
// verbose log; a creating walk that fails removes what it created.
#include <cstring>

#include "sdk/core/fmt.h"
#include "sdk/core/lightmethod.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"

namespace sarvik {

namespace {

// State shared by the steps of one walk. The helpers return null on failure, so a step can report
// and give up in a single return statement.
struct Walk {
    bool createMissing;
    bool verbose;
    int i, j, k;
    LogBase &log;
    CreatedNodes &created;

    TreeNode *fail(const char *error) {
        if (verbose && error) log.logError(error);
        return nullptr;
    }
    // Each new node is recorded in created so that a walk that fails later can take it out again;
    // a node that cannot be recorded counts as a failure.
    TreeNode *create(TreeNode *parent, const char *tag) {
        TreeNode *child = TreeNode::createChild(parent, tag, "");
        return child && created.add(child) ? child : nullptr;
    }
    TreeNode *found(TreeNode *n, const char *missing, const char *invalid) {
        if (!n) return fail(missing);
        return n->isValid() ? n : fail(invalid);
    }
    void data(const char *name, const char *value) {
        if (verbose) log.logData(name, value);
    }
};

const char kNoMemory[] = "Out of memory.";

// "/C/tag,pattern" and "/A/tag,attr,pattern": the text up to the first ',' and the rest; *comma
// tells whether there was one. False when memory runs out.
bool splitAtComma(const char *s, StringBuffer &head, StringBuffer &rest, bool *comma) {
    const char *at = std::strchr(s, ',');
    *comma = at != nullptr;
    // Only the first comma splits: "a,b,c" gives head "a" and rest "b,c". Without a comma the
    // whole text goes to head and rest is left alone.
    if (!at) return head.append(s);
    return head.appendN(s, static_cast<size_t>(at - s)) && rest.append(at + 1);
}

// Handles "tag[n]" and "[n]". The part must contain '[', which step checks, since open is used
// without a null test. The character after '[' chooses the index: i, j and k take the walk's
// counters, '*' leaves 0, and the rest is scanned as a number, so "b[2]" gives tag "b" and index
// 2.
TreeNode *indexStep(Walk &w, TreeNode *node, const StringBuffer &part) {
    const char *open = part.findChar('[');
    int index = 0;
    switch (open[1]) {
    case 'i':
    case 'I':
        index = w.i;
        break;
    case 'j':
    case 'J':
        index = w.j;
        break;
    case 'k':
    case 'K':
        index = w.k;
        break;
    case '*':
        // Only a creating walk takes "[*]": it reaches the first such child or makes one.
        if (!w.createMissing) return nullptr;
        break;
    default:
        if (fmtScan1(open + 1, "%d", &index) != 1) return w.fail("Invalid array index.");
    }
    // No child can have an index at or past the number of children, with or without a tag, so the
    // search is skipped. A creating walk goes on, as it may make the child.
    if (index >= node->getNumChildren() && !w.createMissing) return nullptr;
    StringBuffer tag;
    if (!tag.appendN(part.getString(), static_cast<size_t>(open - part.getString()))) return w.fail(kNoMemory);
    tag.trimWhitespace();
    if (w.verbose) {
        w.data("cmdWithoutIndex", tag.getString());
        w.log.logDataLong("idx", index);
    }
    TreeNode *child = tag.isEmpty() ? node->getChild(index) : node->getNthChildWithTag(index, tag.getString());
    // One child is made whatever the index: with two "b" children, "b[5]" adds a single "b" and
    // goes on from it. Without a tag there is no name to create, so "[5]" fails.
    if (!child && !tag.isEmpty() && w.createMissing) return w.create(node, tag.getString());
    return w.found(child, "No child with this tag.", "Invalid child node.");
}

TreeNode *contentStep(Walk &w, TreeNode *node, const StringBuffer &part) {
    const char *open = part.findChar('{');
    // The search for '}' starts at '{', so a '}' earlier in the part is ignored: "b{x}" gives
    // content "x".
    const char *close = std::strchr(open, '}');
    StringBuffer tag, content;
    // Without a closing '}' the rest of the part is the content.
    if (!tag.appendN(part.getString(), static_cast<size_t>(open - part.getString())) ||
        !content.appendN(open + 1, close ? static_cast<size_t>(close - open - 1) : std::strlen(open + 1)))
        return w.fail(kNoMemory);
    w.data("cmdWithoutContent", tag.getString());
    w.data("cmdContent", content.getString());
    return w.found(node->findChildWithContent(0, content.getString()), "No child with this content.",
                   "Invalid child node.");
}

TreeNode *bareStep(Walk &w, TreeNode *node, const StringBuffer &part) {
    // An XML name cannot begin with a digit, so a leading digit marks a child index rather than a
    // tag.
    bool isIndex = part.charAt(0) >= '0' && part.charAt(0) <= '9';
    TreeNode *child = isIndex ? node->getChild(part.intValue()) : node->findChildWithTag(part.getString(), nullptr);
    if (child) return w.found(child, nullptr, "Invalid child node.");
    if (isIndex || !w.createMissing) return w.fail("No child with this tag.");
    return w.create(node, part.getString());
}

// The order of the tests matters. The fixed words and the "/T/", "/C/" and "/A/" prefixes come
// before the bracket tests, so a pattern such as "/C/oid,1[2]" keeps its brackets as text; a plain
// tag or child index is what remains.
TreeNode *step(Walk &w, TreeNode *node, const StringBuffer &part) {
    const char *p = part.getString();
    if (part.equals("..")) return w.found(node->getParent(), "no parent element.", "invalid element.");
    if (part.equals("++")) return w.found(node->getNextSibling(), "no next sibling.", "invalid element.");
    if (part.equals("--")) return w.found(node->getPrevSibling(), "no previous sibling.", "invalid element.");
    if (part.beginsWith("/T/"))
        return w.found(node->searchForTag(nullptr, p + 3), "No descendent with this tag.", "Invalid XML node.");
    if (part.beginsWith("/C/")) {
        StringBuffer tag, pattern;
        bool comma = false;
        if (!splitAtComma(p + 3, tag, pattern, &comma)) return w.fail(kNoMemory);
        w.data("tag", tag.getString());
        w.data("content", pattern.getString());
        return w.found(node->searchForContent(nullptr, tag.getString(), pattern.getString()),
                       "No descendent with this tag and content.", "Invalid XML node.");
    }
    if (part.beginsWith("/A/")) {
        StringBuffer tag, rest, attr, pattern;
        bool comma = false;
        if (!splitAtComma(p + 3, tag, rest, &comma)) return w.fail(kNoMemory);
        // Splits twice: "/A/cell,name,x,y" gives tag "cell", then attr "name" and pattern "x,y".
        // The second split overwrites comma, so the test below rejects a part that lacks either
        // comma.
        if (comma && !splitAtComma(rest.getString(), attr, pattern, &comma)) return w.fail(kNoMemory);
        if (!comma) {
            w.log.logData("InvalidCmd", p);
            return nullptr;
        }
        w.data("tag", tag.getString());
        w.data("attrName", attr.getString());
        w.data("attrValue", pattern.getString());
        return w.found(node->searchForAttribute(nullptr, tag.getString(), attr.getString(), true, pattern.getString()),
                       "No descendent with this tag and attribute + value.", "Invalid XML node.");
    }
    if (part.containsChar('[')) return indexStep(w, node, part);
    if (part.containsChar('{')) return contentStep(w, node, part);
    // An empty part stays where it is, so "a||b" walks like "a|b".
    if (part.isEmpty()) return node;
    return bareStep(w, node, part);
}

} // namespace

TreeNode *ClsXml::navigatePath(const char *path, bool lastPartIsCommand, bool createMissing, StringBuffer &command,
                               LogBase &log) {
    CreatedNodes created;
    TreeNode *node = walkPath(path, lastPartIsCommand, createMissing, command, created, log);
    // Nodes that were not kept are removed again, so keep is called only once the whole walk has
    // succeeded.
    if (node) created.keep();
    return node;
}

TreeNode *ClsXml::walkPath(const char *path, bool lastPartIsCommand, bool createMissing, StringBuffer &command,
                           CreatedNodes &created, LogBase &log) {
    bool verbose = log.isVerbose();
    LogContextExitor ctx(log, "navigatePath", verbose);
    command.clear();
    if (!path || !m_current) return nullptr;
    if (verbose) log.logData("path", path);
    Walk w{createMissing, verbose, m_i, m_j, m_k, log, created};
    TreeNode *node = m_current;
    StringBuffer part;
    // With lastPartIsCommand the text after the last '|' is not walked: "a|b|*" steps to a and b
    // and leaves "*" in command, while "a" alone is all command. A path ending in '|' leaves the
    // loop with command empty.
    for (const char *p = path; *p;) {
        const char *bar = std::strchr(p, '|');
        if (!bar && lastPartIsCommand) return command.append(p) ? node : w.fail(kNoMemory);
        part.clear();
        if (!part.appendN(p, bar ? static_cast<size_t>(bar - p) : std::strlen(p))) return w.fail(kNoMemory);
        w.data("cmd", part.getString());
        node = step(w, node, part);
        if (!node || !bar) return node;
        p = bar + 1;
    }
    return node;
}

bool ClsXml::sarvikPath(const char *path, XString &out, LogBase &log) {
    CritSecExitor lock(this);
    if (!assertValidTree(log)) return false;
    CritSecExitor documentLock(docLock());
    out.clear();
    if (!path) return false;
    bool verbose = log.isVerbose();
    LogContextExitor ctx(log, "sarvikPath", verbose);
    StringBuffer command;
    TreeNode *node = navigatePath(path, true, false, command, log);
    if (!node) return false;
    switch (command.charAt(0)) {
    // An empty command, as in "a|b|", only asks whether the path resolves; out stays empty.
    case 0:
        return true;
    case '*':
        if (verbose) log.logInfo("Return content.");
        return node->appendDecodedContent(out.getUtf8SbForWrite());
    case '$':
        if (verbose) log.logInfo("Navigate.");
        return moveTo(node);
    case '(': {
        StringBuffer name;
        if (!name.append(command.getString() + 1)) return false;
        // Cuts at the first ')': "(id)" is "id)" once the '(' is skipped, and then "id".
        name.chopAtFirstChar(')');
        if (verbose) log.logData("ReturnAttribute", name.getString());
        StringBuffer value;
        if (node->getAttrValue(name.getString(), value)) return out.setFromSbUtf8(value);
        if (verbose) {
            log.logError("Attribute not found");
            log.logData("attrName", name.getString());
        }
        return false;
    }
    // A path without a command, such as "a|b", also ends here, since its last part "b" is taken as
    // the command.
    default:
        if (verbose) log.logError("Invalid return command in Sarvik XML path.");
        return false;
    }
}

bool ClsXml::SarvikPath(const char *path, XString &out) {
    LightMethod method(this, "SarvikPath");
    return sarvikPath(path, out, getLog());
}

// Separates a path into the node to work on and the tag left to apply to it: "a|b|c" returns the
// node of "a|b" with lastTag "c". Without '|' or a final index, node itself is returned; otherwise
// the walk starts at m_current.
TreeNode *ClsXml::splitTagPath(TreeNode *node, StringBuffer &tagPath, StringBuffer &lastTag, LogBase &log) {
    char last = tagPath.lastChar();
    if (last == ' ' || last == '\t' || last == '\r' || last == '\n') tagPath.trimWhitespace();
    lastTag.clear();
    // A path ending in an index already names one node, so all of it is walked and lastTag stays
    // empty.
    if (tagPath.lastChar() == ']') return findChildByTagOrPath(tagPath.getString(), log);
    const char *bar = tagPath.findLastChar('|');
    if (!bar) return lastTag.appendSb(tagPath) ? node : nullptr;
    StringBuffer head;
    if (!lastTag.append(bar + 1) || !head.appendN(tagPath.getString(), static_cast<size_t>(bar - tagPath.getString())))
        return nullptr;
    return findChildByTagOrPath(head.getString(), log);
}

TreeNode *ClsXml::findChildByTagOrPath(const char *tagOrPath, LogBase &log) {
    if (!m_current || !tagOrPath) return nullptr;
    // Only '|' or '[' brings in the path language; a text without them, even ".." or "3", is
    // looked up as a plain tag.
    if (std::strchr(tagOrPath, '|') || std::strchr(tagOrPath, '[')) {
        StringBuffer command;
        return navigatePath(tagOrPath, false, false, command, log);
    }
    return m_current->findChildWithTag(tagOrPath, nullptr);
}

} // namespace sarvik
