// The two value classes of the wrapper interface: SvString, a text that receives text results (and
// fills the wrappers' result slots), and SvByteData, a block of bytes that receives binary results.
// Each owns its storage object; a failed allocation leaves it without one, and every method then
// does nothing or returns null (0 for a size).
#pragma once

#include <cstdint>

#include "sdk/api/svbase.h"

namespace sarvik {

class DataBuffer;

class SvString : public SvObject {
public:
    SvString();
    ~SvString() override;

    const char16_t *getUnicode();
    const char *getAnsi();
    // 4-byte sequences written as surrogate pairs unless the process keeps them.
    const char *getUtf8();
    void clear();
    void setSecure();
    // A leading byte-order mark is skipped. False, the text left empty, when memory runs out.
    [[nodiscard]] bool setStringUtf8(const char *utf8);

    // The string object wrappers fill; null when it could not be created.
    XString *getXString() const { return m_str; }

private:
    XString *m_str;
};

class SvByteData : public SvObject {
public:
    SvByteData();
    ~SvByteData() override;

    uint32_t getSize() const;
    // Never null while the buffer exists: an empty buffer first gets a zeroed block.
    const unsigned char *getData();

    DataBuffer *getDataBuffer() const { return m_data; }

private:
    DataBuffer *m_data;
};

} // namespace sarvik
