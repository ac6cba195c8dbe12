/*
 * Evaluates a boolean filter expression whose term values come from an ExpressionTermSource. The
 * text is first given matching counts of parentheses, then cut into tokens, which are pushed one
 * by one onto a stack. After each push the top of the stack is reduced as far as possible, so
 * operators apply from left to right without precedence. Reductions overwrite tokens in place, and
 * the token left at the bottom of the stack decides the result.
 */
#include "sdk/mime/expression.h"

#include <cstring>
#include <new>

#include "sdk/core/cstrutil.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/mime/termsource.h"

namespace sarvik {

namespace {

bool isSpaceOrLineEnd(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The terminating zero counts as an end, so a scan for the end of a term cannot run past the text.
// Operators do not end a term: "a=b" is one term, while "a = b" is three tokens.
bool endsTerm(char c) {
    return c == 0 || isSpaceOrLineEnd(c) || c == '(' || c == ')';
}

// Whether the text begins as "%d" would read an integer, and that integer is not 0. Decided from
// the digits themselves, so a value too long for an int cannot overflow.
bool leadingIntegerNonZero(const char *s, bool &hasInteger) {
    // Leading zeros are skipped, so one nonzero digit after them settles the answer: "-007" stops
    // at 7 and gives true, while "0.5" stops at the point and gives false, with hasInteger set in
    // both cases.
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    if (*s == '+' || *s == '-') ++s;
    hasInteger = *s >= '0' && *s <= '9';
    while (*s == '0')
        ++s;
    return *s >= '1' && *s <= '9';
}

struct Keyword {
    const char *text;
    int kind;
};

// In the order they are tried: keywords match as prefixes, so "<=" must come before "<".
const Keyword kKeywords[] = {
    {"like", ExpressionToken::kLike},
    {"contains", ExpressionToken::kContains},
    {"not", ExpressionToken::kNot},
    {"or", ExpressionToken::kOr},
    {"||", ExpressionToken::kOr},
    {"and", ExpressionToken::kAnd},
    {"&&", ExpressionToken::kAnd},
    {"<=", ExpressionToken::kLessOrEqual},
    {">=", ExpressionToken::kGreaterOrEqual},
    {"!=", ExpressionToken::kNotEqual},
    {"!", ExpressionToken::kNot},
    {"<>", ExpressionToken::kNotEqual},
    {"=", ExpressionToken::kEqual},
    {">", ExpressionToken::kGreater},
    {"<", ExpressionToken::kLess},
};

// Values are compared as text without regard to case, so "10" is less than "9". If either value
// cannot be built the result is false, for != as well.
bool compareValues(const ExpressionToken &a, int op, const ExpressionToken &b, ExpressionTermSource &source) {
    StringBuffer left, right;
    if (!a.textValue(source, left) || !b.textValue(source, right)) return false;
    switch (op) {
    case ExpressionToken::kLike:
        // Wildcards count only when written in the expression itself; a * or ? in the value of a
        // term is compared literally. Without wildcards, like is the same as =.
        if (b.m_kind != ExpressionToken::kTerm && right.containsAnyChar("*?"))
            return left.matchesWildcard(right.getString(), false);
        return left.equalsIgnoreCaseSb(right);
    case ExpressionToken::kEqual:
        return left.equalsIgnoreCaseSb(right);
    case ExpressionToken::kNotEqual:
        return !left.equalsIgnoreCaseSb(right);
    case ExpressionToken::kGreater:
        return left.compareNoCase(right.getString()) > 0;
    case ExpressionToken::kLess:
        return left.compareNoCase(right.getString()) < 0;
    case ExpressionToken::kGreaterOrEqual:
        return left.compareNoCase(right.getString()) >= 0;
    case ExpressionToken::kLessOrEqual:
        return left.compareNoCase(right.getString()) <= 0;
    default: // contains
        return left.containsNoCase(right.getString());
    }
}

// Matches only at the start of a token and ignores case: "order" is read as the keyword or
// followed by the term "der". Writing "\order" gives the term "order", because the backslash
// prevents the match.
const Keyword *findKeyword(const char *p) {
    for (const Keyword &k : kKeywords)
        if (strNICmpNullSafe(p, k.text, std::strlen(k.text)) == 0) return &k;
    return nullptr;
}

ExpressionToken *tokenAt(const ExtPtrArray &stack, int index) {
    return static_cast<ExpressionToken *>(stack.elementAt(index));
}

// The reductions of the three top tokens A O B: a parenthesised value, a connective of two truth
// values, a comparison of two values. False when none applies.
bool reduceThree(ExtPtrArray &stack, ExpressionTermSource &source) {
    const int n = stack.getSize();
    if (n < 3) return false;
    ExpressionToken *a = tokenAt(stack, n - 3), *o = tokenAt(stack, n - 2), *b = tokenAt(stack, n - 1);
    bool truth;
    if (a->m_kind == ExpressionToken::kOpen && b->m_kind == ExpressionToken::kClose && (o->isValue() || o->isTruth())) {
        // The inner token moves into the slot of the opening parenthesis and keeps its kind, so a
        // quoted pattern in parentheses still works as a pattern.
        stack.setAt(n - 3, o);
    } else if (a->isTruth() && b->isTruth() && o->isConnective()) {
        const bool l = a->m_kind == ExpressionToken::kTrue, r = b->m_kind == ExpressionToken::kTrue;
        // With no precedence, "a = 1 or b = 2 and c = 3" is worked out as (a = 1 or b = 2) and c =
        // 3. If the first two comparisons hold and the last does not, the result is false.
        truth = o->m_kind == ExpressionToken::kAnd ? (l && r) : (l || r);
        a->set(truth ? ExpressionToken::kTrue : ExpressionToken::kFalse, "");
    } else if (a->isValue() && b->isValue() && o->isComparison()) {
        truth = compareValues(*a, o->m_kind, *b, source);
        a->set(truth ? ExpressionToken::kTrue : ExpressionToken::kFalse, "");
    } else {
        return false;
    }
    // The result is already in slot n - 3. The higher index goes first, so that the lower one
    // still points at the middle token.
    stack.removeAt(n - 1);
    stack.removeAt(n - 2);
    return true;
}

// Reduces the top of the stack until nothing applies; a ") (" pair is dropped and ends the round.
void reduceStack(ExtPtrArray &stack, ExpressionTermSource &source) {
    for (;;) {
        if (reduceThree(stack, source)) continue;
        const int n = stack.getSize();
        if (n < 2) return;
        ExpressionToken *o = tokenAt(stack, n - 2), *b = tokenAt(stack, n - 1);
        // A not takes the value directly after it, before any comparison that follows has been
        // read. Negating a comparison therefore needs parentheses, as in "not (a = b)", where the
        // not waits until the closing parenthesis has been reduced.
        if (o->m_kind == ExpressionToken::kNot && (b->isValue() || b->isTruth())) {
            o->set(b->isTrue(source) ? ExpressionToken::kFalse : ExpressionToken::kTrue, "");
            stack.removeAt(n - 1);
            // Another round lets the new truth value feed what lies below it, as in "not not a".
            continue;
        }
        if (b->m_kind == ExpressionToken::kOpen && o->m_kind == ExpressionToken::kClose) {
            stack.removeAt(n - 1);
            stack.removeAt(n - 2);
        }
        return;
    }
}

} // namespace

// ---- ExpressionToken ----

ExpressionToken *ExpressionToken::createNewObject(int kind, const char *text) {
    auto *t = new (std::nothrow) ExpressionToken();
    if (!t) return nullptr;
    t->m_kind = kind;
    if (!t->m_text.append(text)) {
        delete t;
        return nullptr;
    }
    return t;
}

void ExpressionToken::set(int kind, const char *text) {
    m_kind = kind;
    m_text.clear();
    // A text that cannot be kept leaves the token empty, which reads as an empty value.
    if (!m_text.append(text)) m_text.clear();
}

// A term is true when its value is not empty and does not begin with an integer equal to 0: "abc"
// and "-3" are true, "0" and "00" are false. A quoted text standing alone is false.
bool ExpressionToken::isTrue(ExpressionTermSource &source) const {
    if (m_kind == kTrue) return true;
    if (m_kind != kTerm) return false;
    StringBuffer value;
    source.getTermValue(m_text.getString(), value);
    if (value.isEmpty()) return false;
    bool hasInteger = false;
    const bool nonZero = leadingIntegerNonZero(value.getString(), hasInteger);
    return !hasInteger || nonZero;
}

// Truth values take part in comparisons as "1" and "0".
bool ExpressionToken::textValue(ExpressionTermSource &source, StringBuffer &out) const {
    switch (m_kind) {
    case kTrue:
        return out.append("1");
    case kQuoted:
        return out.appendSb(m_text);
    case kTerm:
        source.getTermValue(m_text.getString(), out);
        return true;
    default:
        return out.append("0");
    }
}

// ---- _svExpression ----

_svExpression::_svExpression(const char *text) {
    // An expression that cannot be stored is empty, and so false.
    if (!m_text.append(text)) m_text.clear();
}

// Missing closing parentheses are added at the end and missing opening ones at the front: "(a = b"
// and "a = b)" both become "(a = b)". The stored text itself changes, so evaluating again finds
// the counts already equal.
void _svExpression::balanceParentheses() {
    const uint32_t opens = m_text.countCharOccurrences('(');
    const uint32_t closes = m_text.countCharOccurrences(')');
    if (opens > closes) {
        if (!m_text.appendCharN(')', opens - closes)) return;
    } else if (closes > opens) {
        StringBuffer balanced;
        if (!balanced.appendCharN('(', closes - opens) || !balanced.appendSb(m_text)) return;
        m_text.takeSb(balanced);
    }
}

// When memory runs out, reading stops and the tokens gathered so far remain.
void _svExpression::tokenize(ExtPtrArray &tokens) const {
    const char *p = m_text.getString();
    StringBuffer word;
    for (;;) {
        while (isSpaceOrLineEnd(*p))
            ++p;
        if (*p == 0) return;
        int kind = ExpressionToken::kTerm;
        word.clear();
        bool built = true;
        if (*p == '(' || *p == ')') {
            kind = *p == '(' ? ExpressionToken::kOpen : ExpressionToken::kClose;
            ++p;
        } else if (const Keyword *k = findKeyword(p)) {
            kind = k->kind;
            p += std::strlen(k->text);
        } else if (*p == '"') {
            kind = ExpressionToken::kQuoted;
            for (++p; *p && *p != '"'; ++p) {
                // The backslash is dropped and the next character kept, so an escaped quote does
                // not close the text. The break keeps the loop from stepping past the terminating
                // zero; an unclosed quote runs to the end.
                if (*p == '\\' && *++p == 0) break;
                built = built && word.appendChar(*p);
            }
            if (*p == '"') ++p;
        } else {
            for (; !endsTerm(*p); ++p) {
                if (*p == '\\') {
                    if (endsTerm(p[1])) continue;
                    ++p;
                }
                built = built && word.appendChar(*p);
            }
        }
        ExpressionToken *t = built ? ExpressionToken::createNewObject(kind, word.getString()) : nullptr;
        if (!t) return;
        if (!tokens.appendObject(t)) {
            delete t;
            return;
        }
    }
}

bool _svExpression::evaluate(ExpressionTermSource &source, LogBase &log) {
    LogContextExitor ctx(log, "evaluateExpression", log.isVerbose());
    balanceParentheses();
    ExtPtrArray tokens;
    tokens.setOwnsObjects(true);
    tokenize(tokens);
    // Removing an entry during reduction must not delete its token, because the tokens array does
    // that when it goes out of scope.
    ExtPtrArray stack; // borrows from tokens
    for (int i = 0; i < tokens.getSize(); ++i) {
        if (!stack.appendObject(tokens.elementAt(i))) break;
        // Comparisons are reduced as soon as they are complete, so the right side of an or is
        // evaluated even when the left side is already true.
        reduceStack(stack, source);
    }
    // An empty expression leaves no bottom token and is false. Tokens that could not be reduced
    // and remain above the bottom one are ignored.
    auto *bottom = static_cast<ExpressionToken *>(stack.elementAt(0));
    const bool result = bottom && bottom->isTrue(source);
    stack.removeAllNoDelete();
    return result;
}

} // namespace sarvik
