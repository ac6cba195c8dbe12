/*
 * Implements the owning text and byte holders that wrappers fill with results. Each creates its
 * storage in the constructor and deletes it in the destructor, and methods check for missing
 * storage before use.
 */
#include "sdk/api/svstring.h"

#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

SvString::SvString() : m_str(XString::createNewObject()) {}

SvString::~SvString() {
    // The text is wiped whether or not setSecure was called; SvByteData wipes only when marked
    // secure.
    if (m_str) m_str->secureClear();
    delete m_str;
    m_str = nullptr;
}

const char16_t *SvString::getUnicode() {
    return m_str ? m_str->getUtf16() : nullptr;
}

const char *SvString::getAnsi() {
    return m_str ? m_str->getAnsi() : nullptr;
}

const char *SvString::getUtf8() {
    return m_str ? m_str->getUtf8Cesu() : nullptr;
}

void SvString::clear() {
    if (m_str) m_str->clear();
}

void SvString::setSecure() {
    if (m_str) m_str->setSecure(true);
}

bool SvString::setStringUtf8(const char *utf8) {
    if (!m_str) return false;
    m_str->clear();
    // strncmp stops at a terminator, so texts shorter than three bytes are not read past their
    // end.
    if (utf8 && std::strncmp(utf8, "\xEF\xBB\xBF", 3) == 0) utf8 += 3;
    if (m_str->appendUtf8(utf8 ? utf8 : "")) return true;
    m_str->clear();
    return false;
}

SvByteData::SvByteData() : m_data(DataBuffer::createNewObject()) {}

SvByteData::~SvByteData() {
    if (m_data && m_data->isSecure()) m_data->secureClearAndFree();
    delete m_data;
    m_data = nullptr;
}

uint32_t SvByteData::getSize() const {
    return m_data ? m_data->getSize() : 0;
}

const unsigned char *SvByteData::getData() {
    if (!m_data || !m_data->isValid()) return nullptr;
    // An empty buffer may have no storage, so four zero bytes are provided to point at; the size
    // is not set here.
    if (!m_data->getData()) {
        if (!m_data->ensureCapacity(4)) return nullptr;
        std::memset(m_data->getData(), 0, 4);
    }
    return m_data->getData();
}

} // namespace sarvik
