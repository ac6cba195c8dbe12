#include "sdk/core/bufferview.h"

namespace sarvik {

namespace {

// How far the consumed prefix may grow before it is dropped, by buffer size: dead space stays
// below about a tenth of the buffer while bytes are moved rarely.
uint32_t compactThreshold(uint32_t size) {
    if (size <= 20000) return UINT32_MAX;
    if (size <= 200000) return 19900;
    if (size <= 2000000) return 199000;
    return 1990000;
}

} // namespace

DataBufferView::~DataBufferView() {
    // Waits for an operation still running on another thread before the members go.
    CritSecExitor lock(this);
}

bool DataBufferView::append(const void *bytes, uint32_t n) {
    if (!bytes || n == 0) return true;
    CritSecExitor lock(this);
    return m_buffer.append(bytes, n);
}

bool DataBufferView::appendDb(const DataBuffer &db) {
    return append(db.getData(), db.getSize());
}

const uint8_t *DataBufferView::getUnconsumedData() {
    CritSecExitor lock(this);
    if (m_buffer.getSize() == 0 || !m_buffer.getData() || m_position >= m_buffer.getSize()) return nullptr;
    return m_buffer.getData() + m_position;
}

uint32_t DataBufferView::getUnconsumedSize() {
    CritSecExitor lock(this);
    return m_position < m_buffer.getSize() ? m_buffer.getSize() - m_position : 0;
}

void DataBufferView::consume(uint32_t n) {
    CritSecExitor lock(this);
    const uint32_t left = m_position < m_buffer.getSize() ? m_buffer.getSize() - m_position : 0;
    if (n >= left) {
        clearLocked();
        return;
    }
    m_position += n;
    compactLocked();
}

bool DataBufferView::compact() {
    CritSecExitor lock(this);
    compactLocked();
    return true;
}

void DataBufferView::compactLocked() {
    const uint32_t size = m_buffer.getSize();
    if (m_position >= size) {
        clearLocked();
        return;
    }
    if (m_position > compactThreshold(size)) {
        m_buffer.keepLast(size - m_position);
        m_position = 0;
    }
}

void DataBufferView::clear() {
    CritSecExitor lock(this);
    clearLocked();
}

void DataBufferView::clearLocked() {
    m_buffer.clear();
    m_position = 0;
}

bool _svBufferSet::addRange(const void *p, uint32_t n) {
    if (count >= kMaxRanges) return false;
    pointers[count] = static_cast<const uint8_t *>(p);
    lengths[count] = n;
    ++count;
    return true;
}

bool DataBuffer::appendView(DataBufferView &view) {
    // Two locked reads: a consumer on another thread must not run between them.
    const uint32_t n = view.getUnconsumedSize();
    const uint8_t *p = view.getUnconsumedData();
    if (!p || n == 0) return true;
    return append(p, n);
}

} // namespace sarvik
