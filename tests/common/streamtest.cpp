/*
 * Supplies repeatable test data and scripted stream ends: a source that hands out its bytes in
 * chosen pieces, an output that keeps each write apart, and progress handlers that record calls
 * and can abort or throw. Read and write failures are picked by call index, counted from 0.
 */
#include "common/streamtest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace streamtest {

// The standard fixes the sequence of std::mt19937, so a seed gives the same bytes on every
// platform.
Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

void RecordingEvent::pePercentDone(unsigned percent, bool *abort) {
    percents.push_back(percent);
    *abort = abortAtPercent != 0 && percent >= abortAtPercent;
    if (throwInHandlers) throw std::runtime_error("handler failed");
}

void RecordingEvent::peAbortCheck(bool *abort) {
    ++abortChecks;
    *abort = abortOnCheck;
    if (throwInHandlers) throw std::runtime_error("handler failed");
}

AbortAfterBytes::AbortAfterBytes(int64_t total, int64_t abortAfter) : monitor(&event, 0, 100000, total) {
    // Progress runs to 100000, so 5000 of 1000000 bytes becomes 500. The floor of 1 matters for
    // small shares, since 0 would switch the abort off.
    if (abortAfter > 0) event.abortAtPercent = static_cast<unsigned>(std::max<int64_t>(1, abortAfter * 100000 / total));
}

bool ChunkySource::readSourceBytes(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof,
                                   sarvik::_svIoParams &, uint32_t, sarvik::LogBase &) {
    *numRead = 0;
    *eof = false;
    const int index = reads++;
    if (index == failAtRead) return false;
    if (m_pos >= m_data.size()) {
        m_ended = *eof = true;
        return true;
    }
    const uint32_t piece = m_pieces.empty() ? maxLen : m_pieces[static_cast<size_t>(index) % m_pieces.size()];
    const size_t n = std::min<size_t>({piece, maxLen, m_data.size() - m_pos});
    std::memcpy(buffer, m_data.data() + m_pos, n);
    m_pos += n;
    *numRead = static_cast<uint32_t>(n);
    // With 10 bytes and pieces of 4 the reads give 4, 4 and 2. The end is flagged with the 2, or
    // under lateEnd by a fourth, empty read.
    if (!lateEnd && m_pos >= m_data.size()) m_ended = true;
    *eof = m_ended;
    return true;
}

std::vector<uint32_t> randomPieces(std::mt19937 &rng, size_t count, uint32_t largest) {
    std::vector<uint32_t> pieces;
    for (size_t i = 0; i < count; ++i) {
        switch (rng() % 5) {
        case 0:
            pieces.push_back(rng() % 3); // 0, 1 or 2 bytes
            break;
        case 1:
            pieces.push_back(1 + rng() % 200);
            break;
        default:
            pieces.push_back(1 + rng() % largest);
            break;
        }
    }
    pieces.push_back(largest); // never a script of nothing but empty reads
    return pieces;
}

bool RecordingOutput::writeBytes(const uint8_t *bytes, uint32_t count, sarvik::_svIoParams &, sarvik::LogBase &) {
    // A refused write is not stored, so the size stays the same and later writes fail too.
    if (static_cast<int>(writes.size()) == failAtWrite) return false;
    writes.emplace_back(bytes, bytes + count);
    return true;
}

Bytes RecordingOutput::joined() const {
    Bytes all;
    for (const auto &w : writes)
        all.insert(all.end(), w.begin(), w.end());
    return all;
}

// ASSERT_ macros need a void function and leave only this one, so the caller continues after a
// failure.
void writeFile(const std::string &path, const Bytes &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
}

} // namespace streamtest
