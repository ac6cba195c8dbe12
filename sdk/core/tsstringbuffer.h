// _tsStringBuffer: a StringBuffer that several threads write, each operation under the object's
// own lock (for example a protocol transcript written by a reader and a writer thread).
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class _tsStringBuffer : public SarvikCritSec, public SarvikObject {
public:
    _tsStringBuffer() = default;
    ~_tsStringBuffer() override;

    void clear();
    bool append(const char *s);
    bool appendInt(int32_t v);
    bool endsWith(const char *s);     // null: false; the empty string: true
    void shorten(uint32_t n);         // removes the last n bytes
    bool copyText(StringBuffer &out); // appends a snapshot of the text

private:
    StringBuffer m_text;
};

} // namespace sarvik
