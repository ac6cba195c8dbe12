// The SDK's own inflater: DEFLATE (RFC 1951), optionally inside the zlib wrapper (RFC 1950), and
// Deflate64, whose window is 64 KB, whose length code 285 carries 16 extra bits and whose distance
// codes 30 and 31 reach back up to 65,536 bytes.
//
// The decoder is resumable: input may arrive in pieces of any size, and every call decodes as far
// as the bits at hand allow. The window doubles as the output buffer; its bytes leave the decoder
// at every wrap and at the end of every call.
#pragma once

#include <cstdint>

#include "sdk/core/crc.h"

namespace sarvik {

class LogBase;
class ProgressMonitor;
class _svDataSource;
class _svIoParams;
class _svOutput;

// One entry of a decoding table. op says what the entry is; bits is the number of bits it
// consumes at its level.
struct InflateTableEntry {
    uint8_t op;
    uint8_t bits;
    uint16_t val;
};

// A canonical Huffman decoding table: a root level indexed by up to 9 bits, and for longer codes
// sub-tables (at most 6 bits more) stored after the root in the same block.
struct InflateLookupTable {
    InflateTableEntry *entries = nullptr;
    uint32_t rootBits = 0;
    uint32_t capacity = 0; // entries allocated; the block is reused by later builds
};

enum class InflateTableKind { CodeLengths, LiteralLength, Distance };

enum class InflateBuildResult { Ok, BadLengths, NoMemory };

// Builds the decoding table of count code lengths (0 = no code). Over-subscribed sets are refused,
// and so are incomplete ones, except what RFC 1951 allows: a single code of length 1 and, for
// distances, no code at all. Literal/length and distance entries carry their base and extra bits
// for the window kind; symbols the kind does not define decode as reserved.
InflateBuildResult buildInflateTable(const uint8_t *lengths, uint32_t count, InflateTableKind kind, bool deflate64,
                                     InflateLookupTable &table);
void freeInflateTable(InflateLookupTable &table);

class InflateState {
public:
    enum StepResult { kNeedInput, kWindowFull, kFinished, kFailed };

    // Decode error numbers, logged under "decodeErrNum".
    enum DecodeError {
        kErrZlibHeader = 1,
        kErrCodeLengthCode = 2,
        kErrLiteralCode = 3,
        kErrOutputLiteral = 4,
        kErrDistanceCode = 5,
        kErrOutputMatch = 6,
        kErrStoredLength = 7,
        kErrOutputStored = 8,
        kErrBlockType = 9,
        kErrCodeSet = 10,
        kErrLiteralSymbol = 11,
        kErrDistanceSymbol = 12,
        kErrDistanceTooFar = 13,
        kErrNoMemory = 14,
        kErrOutputLimit = 15,
    };

    InflateState();
    virtual ~InflateState();
    InflateState(const InflateState &) = delete;
    InflateState &operator=(const InflateState &) = delete;

    // Set before the first decoding call.
    void setZlibFormat(bool zlib) { m_state = zlib ? kStateZlibHeader : kStateBlockHeader; }
    void setDeflate64(bool on) { m_windowSize = on ? 65536 : 32768; }
    // Keeps the CRC-32 of everything written to the output (the gzip trailer's check).
    void setComputeCrc(bool on) { m_computeCrc = on; }
    uint32_t getOutputCrc() const { return m_crc.getCrc(); }
    uint64_t getOutputSize() const { return m_produced; }
    // Stops decoding with an error once the output would pass maxBytes, so a small stream from a
    // stranger cannot fill memory or disk. There is no limit until one is set.
    void setOutputLimit(uint64_t maxBytes) { m_outputLimit = maxBytes; }

    // Decodes the stream in pieces and writes what it produced to the output before returning.
    // *pastEnd is 0, or when the stream finished during this call, the number of given bytes
    // beyond its end. False on a decode error (logged) or an output failure.
    bool inflateBlock(const uint8_t *input, int32_t length, int32_t *pastEnd, _svOutput &out, ProgressMonitor *pm,
                      LogBase &log);
    // Reads the source in chunks until the stream finishes, and then leaves the source right
    // after the compressed data. A source that ends before the stream has finished is a failure.
    bool inflateSource(_svDataSource &src, uint32_t chunkSize, _svOutput &out, _svIoParams &io, uint32_t timeoutMs,
                       LogBase &log);

    // The decoding core. Takes input from [in, end), advancing in; returns when the input is
    // used up, the window is full of unwritten output, the stream ended, or on an error.
    StepResult decodeSome(const uint8_t *&in, const uint8_t *end);
    // The output produced and not yet taken; outputTaken marks it written.
    const uint8_t *pendingOutput(uint32_t *count) const;
    void outputTaken() { m_flushMark = m_windowPos; }

    bool isFinished() const { return m_finished; }
    int errorNumber() const { return m_errNum; }
    uint32_t getTrailerAdler() const { return m_trailerAdler; }
    // Whole bytes held in the bit buffer but not decoded (after the end of the stream: bytes that
    // belong to whatever follows it).
    uint32_t bufferedBytes() const { return m_bitCount / 8; }

private:
    enum State : uint32_t {
        kStateZlibHeader = 0,
        kStateBlockHeader = 1,
        kStateDynamicHeader = 2,
        kStateCodeLengthLengths = 3,
        kStateCodeLengths = 4,
        kStateRepeat = 5,
        kStateLiteral = 6,
        kStateLengthExtra = 7,
        kStateDistance = 8,
        kStateDistanceExtra = 9,
        kStateStoredLen = 10,
        kStateStoredNlen = 11,
        kStateStored = 12,
        kStateZlibTrailer = 13,
        kStateCopy = 14, // a match that met the end of the window goes on here after the flush
    };

    bool ensureWindow();
    StepResult fail(int errNum);
    bool decodeFast(const uint8_t *&in, const uint8_t *end);
    StepResult decodeStep(const uint8_t *&in, const uint8_t *end, bool *progress);
    StepResult stepBlockHeader(bool *progress);
    StepResult stepCodeLengths(bool *progress);
    StepResult stepLiteral(bool *progress);
    StepResult stepStored(const uint8_t *&in, const uint8_t *end, bool *progress);
    StepResult buildBlockTables();
    // Starts a match after checking its distance; the copy itself may stop at the window's end.
    StepResult beginMatch(uint32_t distance);
    StepResult continueCopy();
    void refill(const uint8_t *&in, const uint8_t *end);
    bool haveBits(uint32_t n) const { return m_bitCount >= n; }
    uint32_t takeBits(uint32_t n);
    void dropBits(uint32_t n) {
        m_bitBuffer >>= n;
        m_bitCount -= n;
    }
    int writeErrorForState() const;
    bool overLimit() const { return m_produced > m_outputLimit; }
    bool flushWindow(_svOutput &out, ProgressMonitor *pm, LogBase &log);
    void logFlushFailure(LogBase &log);
    void logDecodeError(LogBase &log);

    const InflateLookupTable *m_litTable;
    const InflateLookupTable *m_distTable;
    InflateLookupTable m_dynLit;
    InflateLookupTable m_dynDist;
    InflateLookupTable m_codeLenTable;
    bool m_zlibHeaderSeen;
    uint32_t m_zlibHeaderValue; // the two header bytes, for the log when they are refused
    uint32_t m_trailerAdler;
    bool m_lastBlock;
    bool m_finished;
    uint32_t m_windowSize;
    uint32_t m_state;
    int m_errNum;
    uint32_t m_hlit;
    uint32_t m_hdist;
    uint32_t m_hclen;
    uint32_t m_lengthIndex;
    uint32_t m_repeatExtraBits;
    uint32_t m_repeatBase;
    uint32_t m_repeatValue;
    uint32_t m_extraBits;   // of the length or distance being read
    uint32_t m_base;        // of the length or distance being read
    uint32_t m_matchLength; // bytes of the current match still to copy
    uint32_t m_distance;
    uint32_t m_storedRemaining;
    uint8_t m_codeLenLengths[19];
    uint8_t m_codeLengths[320];
    uint64_t m_bitBuffer; // the next bit in bit 0; bits above the count are zero between calls
    uint32_t m_bitCount;
    uint8_t *m_window;
    uint32_t m_windowPos;
    uint32_t m_flushMark;
    uint64_t m_produced; // bytes decoded so far: how far back a distance may reach
    uint64_t m_outputLimit;
    bool m_computeCrc;
    ZipCRC m_crc;
};

} // namespace sarvik
