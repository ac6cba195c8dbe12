// SMTP replies from a server that sends anything: the reply reader over a scripted byte source whose
// piece size comes from the input, the EHLO capability parse of every complete reply, and the DATA
// encoder over the same bytes, which must never let a line end the data early.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "scriptedsource.h"
#include "sdk/core/log.h"
#include "sdk/mail/smtpconn.h"

using namespace sarvik;

namespace {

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
