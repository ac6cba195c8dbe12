/*
 * Serializes the use of one StringBuffer between threads: each method holds the object's lock
 * until it returns, but two calls in a row are not one step, so another thread's text may come
 * between them.
 */
#include "sdk/core/tsstringbuffer.h"

namespace sarvik {

_tsStringBuffer::~_tsStringBuffer() {
    // Wait for an operation still running on another thread before the text goes.
    CritSecExitor lock(this);
}

void _tsStringBuffer::clear() {
    CritSecExitor lock(this);
    m_text.clear();
}

bool _tsStringBuffer::append(const char *s) {
    CritSecExitor lock(this);
    return m_text.append(s);
}

bool _tsStringBuffer::appendInt(int32_t v) {
    CritSecExitor lock(this);
    return m_text.appendInt(v);
}

bool _tsStringBuffer::endsWith(const char *s) {
    CritSecExitor lock(this);
    return s && m_text.endsWith(s);
}

void _tsStringBuffer::shorten(uint32_t n) {
    CritSecExitor lock(this);
    m_text.shorten(n);
}

// The lock covers m_text only; out must not be in use by another thread.
bool _tsStringBuffer::copyText(StringBuffer &out) {
    CritSecExitor lock(this);
    return out.appendSb(m_text);
}

} // namespace sarvik
