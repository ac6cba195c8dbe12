// Filter expressions over an e-mail's terms (header fields and "body"): comparisons of terms with
// quoted texts, joined by "and"/"or", negated by "not", grouped by parentheses. Evaluation is a
// shift-reduce pass without operator precedence; a malformed expression never fails, it yields
// whatever its first remaining token means.
#pragma once

#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class ExpressionTermSource;
class ExtPtrArray;
class LogBase;

class ExpressionToken : public SarvikObject {
public:
    enum Kind {
        kFalse = 0,
        kTrue = 1,
        kNot = 3,
        kAnd = 4,
        kOr = 5,
        kLike = 6,
        kEqual = 7,
        kGreater = 8,
        kLess = 9,
        kLessOrEqual = 10,
        kGreaterOrEqual = 11,
        kNotEqual = 12,
        kQuoted = 13,
        kTerm = 14,
        kOpen = 15,
        kClose = 16,
        kContains = 17
    };

    static ExpressionToken *createNewObject(int kind, const char *text);
    void set(int kind, const char *text);

    // A term is true when its value is not empty and does not begin with an integer equal to 0.
    bool isTrue(ExpressionTermSource &source) const;
    [[nodiscard]] bool textValue(ExpressionTermSource &source, StringBuffer &out) const;

    bool isValue() const { return m_kind == kQuoted || m_kind == kTerm; }
    bool isTruth() const { return m_kind == kFalse || m_kind == kTrue; }
    bool isConnective() const { return m_kind == kAnd || m_kind == kOr; }
    bool isComparison() const { return (m_kind >= kLike && m_kind <= kNotEqual) || m_kind == kContains; }

    int m_kind = kFalse;
    StringBuffer m_text;

private:
    ExpressionToken() = default;
};

class _svExpression {
public:
    explicit _svExpression(const char *text);
    virtual ~_svExpression() = default;
    _svExpression(const _svExpression &) = delete;
    _svExpression &operator=(const _svExpression &) = delete;

    bool evaluate(ExpressionTermSource &source, LogBase &log);
    const StringBuffer &getText() const { return m_text; }

private:
    void balanceParentheses();
    // Appends the tokens of the text to the owning list; stops at the first failed allocation.
    void tokenize(ExtPtrArray &tokens) const;

    StringBuffer m_text;
};

} // namespace sarvik
