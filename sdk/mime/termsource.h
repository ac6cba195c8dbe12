// How a filter expression reads the terms of the message it is evaluated against.
#pragma once

namespace sarvik {

class StringBuffer;

class ExpressionTermSource {
public:
    virtual ~ExpressionTermSource() = default;
    // Appends the value of a term (a header field name, or "body"); nothing when it is absent.
    virtual bool getTermValue(const char *term, StringBuffer &out) = 0;
};

} // namespace sarvik
