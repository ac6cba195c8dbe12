// DataBufferView, a locked byte queue (appended at the end, consumed from the front, the consumed
// prefix dropped only once it has grown large), and _svBufferSet, a list of byte ranges that a
// digest takes as one message.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

// Safe for one producer and one consumer on different threads: every operation takes the lock.
class DataBufferView : public SarvikCritSec {
public:
    DataBufferView() : m_position(0) {}
    ~DataBufferView() override;

    bool append(const void *bytes, uint32_t n);
    bool appendDb(const DataBuffer &db);
    // Null when nothing is left to consume.
    const uint8_t *getUnconsumedData();
    uint32_t getUnconsumedSize();
    // Consuming more than is left empties the view.
    void consume(uint32_t n);
    bool compact();
    void clear();

private:
    void compactLocked();
    void clearLocked();

    DataBuffer m_buffer;
    uint32_t m_position;
};

// Up to 256 (pointer, length) ranges, used from the front; the set owns none of the memory.
class _svBufferSet {
public:
    static constexpr uint32_t kMaxRanges = 256;

    _svBufferSet() : count(0) {}
    virtual ~_svBufferSet() { count = 0; }
    _svBufferSet(const _svBufferSet &) = delete;
    _svBufferSet &operator=(const _svBufferSet &) = delete;

    // Appends a range; false when the set is full.
    bool addRange(const void *p, uint32_t n);

    const uint8_t *pointers[kMaxRanges];
    uint32_t lengths[kMaxRanges];
    uint32_t count;
};

} // namespace sarvik
