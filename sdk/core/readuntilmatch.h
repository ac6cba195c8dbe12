// Reading a connection until a given string has arrived: first from the bytes it already buffered,
// then from new receives in growing pieces. Every byte after the match stays in the connection's
// buffer for the next reader.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class DataBufferView;
class LogBase;
class StringBuffer;
class _svIoParams;

// The receive side of a connection.
class ReadUntilMatchSrc {
public:
    virtual ~ReadUntilMatchSrc() = default;

    // The queue of received but unconsumed bytes.
    virtual DataBufferView *getBufferedInput() { return nullptr; }
    // Waits up to the time-out (0: the source's own default) and appends at most maxChunk bytes to
    // out; eofSeen tells that the peer's end of stream was seen. Time-outs and aborts are reported
    // through the flags of io.
    virtual bool receiveBytes(DataBuffer &out, uint32_t maxChunk, uint32_t timeoutMs, bool *eofSeen, _svIoParams &io,
                              LogBase &log);
    virtual bool isConnected(LogBase &) { return false; }
};

// The time-out value that stands for the source's own default.
constexpr uint32_t kRumSourceDefaultTimeout = 0xABCD0123u;

// True when the match (or, failing it, the alternative) arrived: received then holds everything up
// to and including it. A time-out of 0 waits up to six hours. When the stream ends first, eofOut is
// set and the result is false under mode 2 and true (with everything received) otherwise.
bool rumReceiveUntilMatchDb(ReadUntilMatchSrc &src, const uint8_t *match, uint32_t matchLen, const uint8_t *alt,
                            uint32_t altLen, DataBuffer &received, uint32_t readSize, uint32_t timeoutMs, int mode,
                            bool *eofOut, _svIoParams &io, LogBase &log);
// The same into a StringBuffer, which receives the bytes also when the result is false.
bool rumReceiveUntilMatchSb(ReadUntilMatchSrc &src, StringBuffer &match, StringBuffer &out, uint32_t readSize,
                            uint32_t timeoutMs, int mode, bool *eofOut, _svIoParams &io, LogBase &log);

} // namespace sarvik
