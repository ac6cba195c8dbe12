// Helpers of the compression tests: the corpus made by Python's zlib, a bit writer for hand-built
// DEFLATE streams, and a driver of the inflater's decoding core.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/codecs/inflate.h"
#include "sdk/core/output.h"

namespace compresstest {

using Bytes = std::vector<uint8_t>;

// Writes bits least significant first, as DEFLATE packs them.
class BitWriter {
public:
    void bits(uint32_t value, int count);
    // A Huffman code, which DEFLATE packs most significant bit first.
    void code(uint32_t code, int length);
    void align();
    void byte(uint8_t b) { bits(b, 8); }
    Bytes finish();

private:
    Bytes bytes_;
    uint32_t acc_ = 0;
    int count_ = 0;
};

// Canonical codes of a set of code lengths (RFC 1951 section 3.2.2).
struct Canonical {
    explicit Canonical(const std::vector<int> &lengths);
    void put(BitWriter &w, int symbol) const { w.code(codes[symbol], lengths[symbol]); }
    std::vector<int> lengths;
    std::vector<uint32_t> codes;
};

// The fixed literal/length and distance codes.
void fixedLiteral(BitWriter &w, int symbol);
void fixedDistance(BitWriter &w, int code);

// A dynamic block header (BFINAL, BTYPE 2, HLIT, HDIST, HCLEN) with all 19 code-length code
// lengths, followed by the given code-length symbols as (symbol, extra bits value) pairs.
void dynamicHeader(BitWriter &w, bool final, int hlit, int hdist, const std::vector<int> &clLengths,
                   const std::vector<std::pair<int, int>> &sequence);
// A complete code-length code that has every symbol (0-12: 4 bits, 13-18: 5 bits).
std::vector<int> fullCodeLengthCode();
// The code-length symbols that spell out the given lengths one by one.
std::vector<std::pair<int, int>> plainSequence(const std::vector<int> &lengths);

struct DecodeResult {
    Bytes out;
    sarvik::InflateState::StepResult last = sarvik::InflateState::kNeedInput;
    int error = 0;
    size_t pastEnd = 0; // bytes of the input beyond the end of the stream
    uint32_t calls = 0;
};

// Feeds the input to a new decoder in pieces (0 = all at once), taking the output after every
// step.
DecodeResult decodeCore(const Bytes &input, bool zlib, bool deflate64, size_t piece = 0);

// The corpus of make_streams.py in a temporary folder. When the generator fails, the corpus is
// empty and error says why.
struct CorpusFile {
    std::string path;
    std::string input; // path of the uncompressed input
    bool zlib;
};
std::vector<CorpusFile> makeCorpus(const std::string &dir, std::string &error);

// Keeps every write's size and bytes; refuses writes once failAfter bytes have been taken.
class RecordingOutput : public sarvik::_svOutput {
public:
    bool writeBytes(const uint8_t *bytes, uint32_t count, sarvik::_svIoParams &, sarvik::LogBase &) override;
    std::vector<uint32_t> sizes;
    Bytes data;
    size_t failAfter = SIZE_MAX;
};

// Deterministic words with, unless noise is off, runs of random bytes between them.
Bytes sampleData(size_t n, uint32_t seed, bool noise = true);

Bytes readBytes(const std::string &path);
void writeBytes(const std::string &path, const Bytes &data);
Bytes zlibCompress(const Bytes &data, int level, int windowBits);

} // namespace compresstest
