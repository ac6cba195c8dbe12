/*
 * Builds DEFLATE input for tests and runs it through the inflater. Hand-made streams start in a
 * BitWriter, into which Canonical, the fixed-code functions and dynamicHeader write their codes in
 * stream order; other streams come from zlib itself or from a Python script. decodeCore then
 * drives one InflateState over the bytes in pieces, draining its output after every step, and
 * reports how decoding ended.
 */
#include "compress_testutil.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>

#include "sdk/core/stringbuffer.h"

#include "common/testsupport.h"

namespace compresstest {

// Bits gather in acc_ from the low end, and a byte is stored when the eighth arrives, so count_
// stays 0 to 7 between calls. bits(5, 3) on an empty writer leaves acc_ at 101 binary.
void BitWriter::bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        acc_ |= ((value >> i) & 1u) << count_;
        if (++count_ == 8) {
            bytes_.push_back(static_cast<uint8_t>(acc_));
            acc_ = 0;
            count_ = 0;
        }
    }
}

void BitWriter::code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i)
        bits((code >> i) & 1u, 1);
}

void BitWriter::align() {
    if (count_) bits(0, 8 - count_);
}

Bytes BitWriter::finish() {
    align();
    return bytes_;
}

Canonical::Canonical(const std::vector<int> &lens) : lengths(lens), codes(lens.size()) {
    int count[16] = {0};
    for (int l : lens)
        ++count[l];
    // Length 0 marks an unused symbol; counting those would shift the first code of length 1.
    count[0] = 0;
    uint32_t next[16] = {0};
    for (int len = 1, c = 0; len < 16; ++len) {
        // Lengths {2, 1, 3, 3} give first codes 0, 2 and 6 for lengths 1, 2 and 3, so the symbols
        // get 10, 0, 110 and 111 in binary.
        c = (c + count[len - 1]) << 1;
        next[len] = c;
    }
    for (size_t s = 0; s < lens.size(); ++s)
        if (lens[s]) codes[s] = next[lens[s]]++;
}

void fixedLiteral(BitWriter &w, int s) {
    if (s < 144)
        w.code(0x30 + s, 8);
    else if (s < 256)
        w.code(0x190 + (s - 144), 9);
    else if (s < 280)
        w.code(s - 256, 7);
    else
        w.code(0xC0 + (s - 280), 8);
}

void fixedDistance(BitWriter &w, int code) {
    w.code(code, 5);
}

std::vector<int> fullCodeLengthCode() {
    // Thirteen 4-bit codes and six 5-bit ones fill the code space exactly: 13/16 + 6/32 = 1.
    std::vector<int> cl(19, 4);
    for (int s = 13; s < 19; ++s)
        cl[s] = 5;
    return cl;
}

void dynamicHeader(BitWriter &w, bool final, int hlit, int hdist, const std::vector<int> &clLengths,
                   const std::vector<std::pair<int, int>> &sequence) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.bits(final ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(hlit - 257, 5);
    w.bits(hdist - 1, 5);
    w.bits(19 - 4, 4);
    // The lengths go out in DEFLATE's own order, so clLengths is indexed by symbol and needs 19
    // entries.
    for (int i = 0; i < 19; ++i)
        w.bits(clLengths[order[i]], 3);
    const Canonical cl(clLengths);
    for (const auto &step : sequence) {
        cl.put(w, step.first);
        // The second value is the raw field, not the repeat count: 0 after symbol 16 means three
        // repeats.
        if (step.first == 16) w.bits(step.second, 2);
        if (step.first == 17) w.bits(step.second, 3);
        if (step.first == 18) w.bits(step.second, 7);
    }
}

std::vector<std::pair<int, int>> plainSequence(const std::vector<int> &lengths) {
    std::vector<std::pair<int, int>> seq;
    for (int l : lengths)
        seq.emplace_back(l, 0);
    return seq;
}

DecodeResult decodeCore(const Bytes &input, bool zlib, bool deflate64, size_t piece) {
    sarvik::InflateState st;
    st.setZlibFormat(zlib);
    st.setDeflate64(deflate64);
    DecodeResult r;
    // At least 1, so that an empty input still gets one decoding call and the loop then ends.
    const size_t step = piece ? piece : std::max<size_t>(input.size(), 1);
    for (size_t off = 0; off == 0 || off < input.size(); off += step) {
        const uint8_t *in = input.data() + off;
        const uint8_t *end = input.data() + std::min(input.size(), off + step);
        ++r.calls;
        for (;;) {
            r.last = st.decodeSome(in, end);
            uint32_t n = 0;
            const uint8_t *p = st.pendingOutput(&n);
            r.out.insert(r.out.end(), p, p + n);
            st.outputTaken();
            // A full window is not the end of the piece: once its output is taken, decoding
            // resumes at the same in.
            if (r.last != sarvik::InflateState::kWindowFull) break;
        }
        if (r.last == sarvik::InflateState::kFailed) {
            r.error = st.errorNumber();
            return r;
        }
        if (r.last == sarvik::InflateState::kFinished) {
            // Counts the unread rest of the whole input, later pieces included, plus the bytes the
            // decoder still holds in its buffer.
            r.pastEnd = static_cast<size_t>(input.data() + input.size() - in) + st.bufferedBytes();
            return r;
        }
    }
    return r;
}

std::vector<CorpusFile> makeCorpus(const std::string &dir, std::string &error) {
    std::vector<CorpusFile> files;
    int rc = 0;
    error =
        testsupport::runCommand("python3 '" SARVIK_SOURCE_DIR "/tests/codecs/make_streams.py' '" + dir + "' 2>&1", &rc);
    if (rc != 0) return files;
    error = "no corpus in " + dir;
    DIR *d = opendir(dir.c_str());
    if (!d) return files;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 3 || name.compare(name.size() - 2, 2, ".z") != 0) continue;
        const std::string stem = name.substr(0, name.find('.'));
        files.push_back({dir + "/" + name, dir + "/" + stem + ".in", name.find(".zlib.") != std::string::npos});
    }
    closedir(d);
    // readdir gives no fixed order; sorting by path keeps the test order stable.
    std::sort(files.begin(), files.end(), [](const CorpusFile &a, const CorpusFile &b) { return a.path < b.path; });
    if (!files.empty()) error.clear();
    return files;
}

bool RecordingOutput::writeBytes(const uint8_t *bytes, uint32_t count, sarvik::_svIoParams &, sarvik::LogBase &) {
    // A write that would pass the limit is refused whole: with failAfter 10 and 8 bytes held, 2
    // more fit but 3 do not.
    if (data.size() + count > failAfter) return false;
    sizes.push_back(count);
    data.insert(data.end(), bytes, bytes + count);
    return true;
}

Bytes sampleData(size_t n, uint32_t seed, bool noise) {
    static const char *const words[] = {"Vantoria ", "place ", "rang ", "tarif ", "\r\n", "billet ", "seat "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        if (noise && rng() % 5 == 0) {
            for (int i = rng() % 300; i > 0; --i)
                b.push_back(static_cast<uint8_t>(rng()));
        } else {
            const char *w = words[rng() % 7];
            b.insert(b.end(), w, w + strlen(w));
        }
    }
    b.resize(n);
    return b;
}

Bytes readBytes(const std::string &path) {
    const std::string s = testsupport::readFile(path);
    return Bytes(s.begin(), s.end());
}

void writeBytes(const std::string &path, const Bytes &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes zlibCompress(const Bytes &data, int level, int windowBits) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // A single deflate call must finish the stream, so the buffer has room for zlib's worst case.
    Bytes out(deflateBound(&zs, data.size()) + 64);
    zs.next_in = const_cast<Bytef *>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

} // namespace compresstest
