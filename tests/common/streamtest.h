// Helpers of the stream tests: a log that records, an event that records and aborts, sources that
// deliver their bytes in scripted pieces, outputs that record or fail, and a clock that records
// its sleeps.
#pragma once

#include "common/recordinglog.h"
#include "common/testsupport.h"

#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace streamtest {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n, uint32_t seed);
inline Bytes toBytes(const sarvik::DataBuffer &db) {
    return Bytes(db.getData(), db.getData() + db.getSize());
}

using testsupport::RecordingLog;

// Records what the monitor fires. With abortAtPercent set, PercentDone answers "stop" once the
// reported value reaches it; with abortOnCheck, every AbortCheck answers "stop".
class RecordingEvent : public sarvik::ProgressEvent {
public:
    void pePercentDone(unsigned percent, bool *abort) override;
    void peAbortCheck(bool *abort) override;
    void peProgressInfo(const char *name, const char *value) override {
        infos.push_back(std::string(name) + "=" + value);
    }
    void peSendRate(uint64_t bytes, uint32_t rate) override { sendRates.push_back({bytes, rate}); }
    void peReceiveRate(uint64_t bytes, uint32_t rate) override { receiveRates.push_back({bytes, rate}); }

    unsigned abortAtPercent = 0; // 0: never
    bool abortOnCheck = false;
    bool throwInHandlers = false;
    std::vector<unsigned> percents;
    int abortChecks = 0;
    std::vector<std::string> infos;
    std::vector<std::pair<uint64_t, uint32_t>> sendRates, receiveRates;
};

// A monitor over `total` bytes at the finest scale whose event stops the work once at least
// abortAfter bytes have been counted (0: never).
struct AbortAfterBytes {
    AbortAfterBytes(int64_t total, int64_t abortAfter);
    RecordingEvent event;
    sarvik::ProgressMonitor monitor;
};

// A source over a byte string that hands out each read in a piece of the size the script gives
// (cycled), never more than asked. It may fail at a given read, and may report its end only on the
// read that finds nothing more (lateEnd).
class ChunkySource : public sarvik::_svDataSource {
public:
    ChunkySource(Bytes data, std::vector<uint32_t> pieces) : m_data(std::move(data)), m_pieces(std::move(pieces)) {}
    bool readSourceBytes(uint8_t *buffer, uint32_t maxLen, uint32_t *numRead, bool *eof, sarvik::_svIoParams &io,
                         uint32_t timeoutMs, sarvik::LogBase &log) override;
    bool endOfStream() override { return m_ended; }

    int failAtRead = -1; // index of the read that fails
    bool lateEnd = false;
    int reads = 0;

private:
    Bytes m_data;
    std::vector<uint32_t> m_pieces;
    size_t m_pos = 0;
    bool m_ended = false;
};

// Random piece sizes: a mix of tiny, odd and large pieces.
std::vector<uint32_t> randomPieces(std::mt19937 &rng, size_t count, uint32_t largest);

// Keeps every write as one piece; can refuse a given write.
class RecordingOutput : public sarvik::_svOutput {
public:
    bool writeBytes(const uint8_t *bytes, uint32_t count, sarvik::_svIoParams &io, sarvik::LogBase &log) override;
    Bytes joined() const;

    std::vector<Bytes> writes;
    int failAtWrite = -1;
};

// A clock that moves only when slept on, keeping every sleep.
class RecordingClock : public platform::ManualClock {
public:
    void sleepMs(uint32_t ms) override {
        sleeps.push_back(ms);
        ManualClock::sleepMs(ms);
        if (onSleep) onSleep();
    }
    std::vector<uint32_t> sleeps;
    std::function<void()> onSleep;
};

// Installs a recording clock for the scope.
struct TestClock {
    RecordingClock clock;
    platform::ScopedClock scope{&clock};
};

void writeFile(const std::string &path, const Bytes &data);

} // namespace streamtest
