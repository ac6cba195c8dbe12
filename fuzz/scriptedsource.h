// A byte source for the line-reader fuzz targets: the input handed out in pieces of a size the
// input chooses, then the end of stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "sdk/core/bufferview.h"
#include "sdk/core/readuntilmatch.h"

class ScriptedSource : public sarvik::ReadUntilMatchSrc {
public:
    ScriptedSource(const uint8_t *data, size_t size, size_t piece) : m_data(data), m_size(size), m_piece(piece) {}
    sarvik::DataBufferView *getBufferedInput() override { return &m_queue; }
    bool receiveBytes(sarvik::DataBuffer &out, uint32_t maxChunk, uint32_t, bool *eof, sarvik::_svIoParams &,
                      sarvik::LogBase &) override {
        *eof = m_pos >= m_size;
        if (*eof) return false;
        const size_t n = std::min({m_piece, static_cast<size_t>(maxChunk), m_size - m_pos});
        if (!out.append(m_data + m_pos, n)) return false;
        m_pos += n;
        return true;
    }

private:
    sarvik::DataBufferView m_queue;
    const uint8_t *m_data;
    size_t m_size;
    size_t m_piece;
    size_t m_pos = 0;
};
