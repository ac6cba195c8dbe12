// SMTP replies from a server that sends anything: the reply reader over a scripted byte source whose
// piece size comes from the input, the EHLO capability parse of every complete reply, and the DATA
// encoder over the same bytes, which must never let a line end the data early.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "sdk/core/bufferview.h"
#include "sdk/core/log.h"
#include "sdk/core/readuntilmatch.h"
#include "sdk/mail/smtpconn.h"

using namespace sarvik;

namespace {

class ScriptedSource : public ReadUntilMatchSrc {
public:
    ScriptedSource(const uint8_t *data, size_t size, size_t piece) : m_data(data), m_size(size), m_piece(piece) {}
    DataBufferView *getBufferedInput() override { return &m_queue; }
    bool receiveBytes(DataBuffer &out, uint32_t maxChunk, uint32_t, bool *eof, _svIoParams &, LogBase &) override {
        *eof = m_pos >= m_size;
        if (*eof) return false;
        const size_t n = std::min({m_piece, static_cast<size_t>(maxChunk), m_size - m_pos});
        if (!out.append(m_data + m_pos, n)) return false;
        m_pos += n;
        return true;
    }

private:
    DataBufferView m_queue;
    const uint8_t *m_data;
    size_t m_size;
    size_t m_piece;
    size_t m_pos = 0;
};

void readReplies(const uint8_t *data, size_t size, size_t piece) {
    ScriptedSource src(data, size, piece);
    _svIoParams io(nullptr);
    LogNull log;
    for (;;) {
        SmtpResponse reply;
        if (readSmtpReply(src, 600000, reply, io, log) != SmtpReplyRead::Complete) return;
        if (reply.m_lines.getSize() > kSmtpMaxReplyLines) __builtin_trap();
        StringBuffer all;
        if (!reply.appendLines(all)) return;
        if (all.getSize() > kSmtpMaxReplyBytes) __builtin_trap();
        SmtpCapabilities caps;
        caps.parseEhloReply(reply, log);
    }
}

void encodeData(const uint8_t *data, size_t size, size_t piece) {
    SmtpDataEncoder enc;
    DataBuffer out;
    if (!out.append("\r\n", 2)) return; // as after the DATA line
    for (size_t pos = 0; pos < size; pos += piece)
        if (!enc.encode(data + pos, static_cast<uint32_t>(std::min(piece, size - pos)), out)) return;
    const std::string s(reinterpret_cast<const char *>(out.getData()), out.getSize());
    if (s.find("\r\n.\r\n") != std::string::npos) __builtin_trap();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) __builtin_trap();
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    readReplies(data + 1, size - 1, piece);
    encodeData(data + 1, size - 1, piece);
    return 0;
}
