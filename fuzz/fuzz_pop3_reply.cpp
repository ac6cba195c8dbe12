// POP3 replies from a server that sends anything: one-line, multi-line and CAPA replies and RETR
// bodies read one after another from a scripted byte source whose piece size comes from the input.
// No line or reply may pass its cap, and a body counts as complete only with its terminator. Each
// reply read also goes through the STAT, LIST and UIDL parsers: no message number outside the
// bounds, no negative size, no UIDL with a control byte, no more entries than lines.
#include <algorithm>
#include <cstdint>

#include "scriptedsource.h"
#include "sdk/core/log.h"
#include "sdk/mail/mailproto.h"
#include "sdk/mail/pop3.h"

using namespace sarvik;

namespace {

void parseReply(const StringBuffer &reply, LogBase &log) {
    int count = 0, n = 0;
    uint32_t total = 0;
    StringBuffer rest;
    if (parsePop3Stat(reply, count, total) && count < 0) __builtin_trap();
    if (parsePop3OneMessageReply(reply, n, rest) && (n < 1 || uint32_t(n) > kPop3MaxMsgNum || hasControlByte(rest)))
        __builtin_trap();
    const size_t lines = reply.countCharOccurrences('\n') + reply.countCharOccurrences('\r') + 1;
    Pop3 pop;
    if (!pop.parseListAllResponse(reply, log) || pop.m_msgSizes.size() > lines) __builtin_trap();
    for (const auto &entry : pop.m_msgSizes)
        if (entry.first < 1 || uint32_t(entry.first) > kPop3MaxMsgNum || entry.second < 0) __builtin_trap();
    StringBuffer list;
    if (!pop.parseUidlListing(reply, &list, log) || pop.m_uidls.size() > lines) __builtin_trap();
    for (const auto &entry : pop.m_uidls)
        if (entry.first < 1 || uint32_t(entry.first) > kPop3MaxMsgNum || entry.second.isEmpty() ||
            hasControlByte(entry.second) || pop.msgNumFromMap(entry.second) < 1)
            __builtin_trap();
}

bool readReply(ScriptedSource &src, const char *match, size_t inputSize, _svIoParams &io, LogBase &log) {
    StringBuffer out;
    Pop3Read r;
    do {
        r = readPop3Line(src, out, 600000, io, log);
    } while (r == Pop3Read::Complete && !pop3ReplyComplete(out, match));
    if (out.getSize() > inputSize || out.getSize() > kPop3MaxResponseBytes) __builtin_trap();
    parseReply(out, log);
    return r == Pop3Read::Complete;
}

bool readBody(ScriptedSource &src, size_t inputSize, _svIoParams &io, LogBase &log) {
    DataBuffer body;
    const Pop3Read r = readPop3Body(src, body, 600000, io, log);
    if (body.getSize() > inputSize) __builtin_trap();
    if (r == Pop3Read::Complete && !body.endsWithStr("\n.\r\n") && !(body.getSize() == 3 && body.endsWithStr(".\r\n")))
        __builtin_trap();
    return r == Pop3Read::Complete;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = 1 + data[0] % 64;
    const uint8_t plan = data[1]; // which reader takes each next reply, two bits a reply
    ScriptedSource src(data + 2, size - 2, piece);
    _svIoParams io(nullptr);
    LogNull log;
    for (int i = 0; i < 4; ++i) {
        bool more = false;
        switch ((plan >> (2 * i)) & 3) {
        case 0:
            more = readReply(src, "\r\n", size, io, log);
            break;
        case 1:
            more = readReply(src, "\r\n.\r\n", size, io, log);
            break;
        case 2:
            more = readReply(src, ".\r\n", size, io, log);
            break;
        default:
            more = readBody(src, size, io, log);
            break;
        }
        if (!more) break;
    }
    return 0;
}
