/*
 * Decodes SSH messages about login, channels and disconnects into outputs the caller owns, and
 * prepares server text for the log. Each parser starts at offset 0, checks the type byte and then
 * reads fields in wire order; every read moves the shared offset on, so no field can be skipped or
 * swapped. A false result can leave outputs filled from the fields already read. A separate set of
 * counters limits how many messages of certain types are logged.
 */
#include "sdk/ssh/sshmsgparse.h"

#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/ssh/sshchannel.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

// The message's type byte is the expected one.
bool readType(const DataBuffer &msg, uint32_t &offset, uint8_t expected) {
    uint8_t type = 0;
    return sshParseByte(msg, offset, type) && type == expected;
}

// Logs "<prefix> (n)" and returns false.
bool fieldError(LogBase &log, const char *prefix, int n) {
    // The number tells which read failed: 1 is the type byte and 2 the first field after it, so
    // renumbering changes what the log lines mean.
    StringBuffer line(prefix);
    (void)line.append(" (");
    (void)line.appendInt(n);
    (void)line.append(")");
    log.logError(line.getString());
    return false;
}

// This is only a guess from the wording: "Your password has EXPIRED" matches, while a server using
// other words or another language does not.
bool looksLikePasswordChange(const StringBuffer &text) {
    return text.containsNoCase("expired") || text.containsNoCase("new password");
}

// Text for XML content: control bytes XML 1.0 cannot carry dropped, then & < > escaped.
void appendXmlText(const StringBuffer &text, StringBuffer &xml) {
    StringBuffer clean;
    for (uint32_t i = 0; i < text.getSize(); ++i) {
        // The unsigned type matters: where char is signed, bytes of UTF-8 text from 0x80 up would
        // be negative and be dropped as control bytes.
        const auto c = static_cast<unsigned char>(text.getString()[i]);
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') (void)clean.appendChar(static_cast<char>(c));
    }
    (void)clean.xmlEscapeKeepEntities();
    (void)xml.appendSb(clean);
}

} // namespace

// Escapes at most kSshShownTextMax bytes and returns how many source bytes were left out, 0 if
// none. A null pointer counts as empty text.
uint32_t sshEscapeServerText(const char *text, StringBuffer &out) {
    out.clear();
    const size_t len = text ? std::strlen(text) : 0;
    size_t shown = len < kSshShownTextMax ? len : kSshShownTextMax;
    // A cut falls between characters, not inside a UTF-8 sequence.
    while (shown < len && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80)
        --shown;
    // Control bytes become a backslash, an x and two hex digits, so a line break in server text
    // cannot split a log line. out can therefore be up to four times as long as the part shown.
    for (size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            (void)out.append("\\x");
            (void)out.appendHex(c, true, 2);
        } else {
            (void)out.appendChar(text[i]);
        }
    }
    return static_cast<uint32_t>(len - shown);
}

void sshLogServerText(const char *name, const char *text, LogBase &log) {
    StringBuffer shown;
    const uint32_t cut = sshEscapeServerText(text, shown);
    log.logDataSb(name, shown);
    sshLogCutText(cut, log);
}

// The result indexes m_counts, so a new slot needs room there; -1 marks types that are not
// limited.
int SshServerMessageLog::slotOf(uint32_t type) {
    switch (type) {
    case kSshMsgIgnore:
        return 0;
    case kSshMsgDebug:
        return 1;
    case kSshMsgUserAuthBanner:
        return 2;
    case kSshMsgGlobalRequest:
        return 3;
    default:
        return -1;
    }
}

// Counts a message and tells whether to log it. With N for kMaxLogged, the first N calls for a
// type return true, call N + 1 logs the one notice and returns false, and later calls return false
// silently.
bool SshServerMessageLog::take(uint32_t type, LogBase &log) {
    const int slot = slotOf(type);
    if (slot < 0) return true;
    if (m_counts[slot] > kMaxLogged) return false;
    if (++m_counts[slot] <= kMaxLogged) return true;
    StringBuffer name, line("Further ");
    sshMessageName(type, name);
    if (line.appendSb(name) && line.append(" messages from the server are not logged.")) log.logInfo(line.getString());
    return false;
}

// Asks without counting, so it gives the same answer as the last take for this type.
bool SshServerMessageLog::shown(uint32_t type) const {
    const int slot = slotOf(type);
    return slot < 0 || m_counts[slot] <= kMaxLogged;
}

void SshServerMessageLog::reset() {
    for (uint32_t &c : m_counts)
        c = 0;
}

bool parseUserAuthBanner(const DataBuffer &msg, XString &banner, XString &language, LogBase &log) {
    uint32_t off = 0;
    if (!readType(msg, off, kSshMsgUserAuthBanner)) return fieldError(log, "Error parsing banner message", 1);
    if (!sshParseStringXs(msg, off, banner)) return fieldError(log, "Error parsing banner message", 2);
    if (!sshParseStringXs(msg, off, language)) return fieldError(log, "Error parsing banner message", 3);
    return true;
}

bool parseGlobalRequest(const DataBuffer &msg, XString &name, bool &wantReply, LogBase &log) {
    name.clear();
    wantReply = false;
    uint32_t off = 0;
    if (!readType(msg, off, kSshMsgGlobalRequest)) return fieldError(log, "Error parsing global request", 1);
    if (!sshParseStringXs(msg, off, name)) return fieldError(log, "Error parsing global request", 2);
    if (!sshParseBool(msg, off, wantReply)) return fieldError(log, "Error parsing global request", 3);
    return true;
}

// Reads a keyboard-interactive request. Message number 60 means different things in different
// authentication methods, so call this only while that method is running. Prompts are added to
// whatever the array holds and are not removed here if a later one fails; the echo flags go only
// to the log.
bool parseUserAuthInfoRequest(const DataBuffer &msg, ExtPtrArraySb &prompts, bool &passwordChange, LogBase &log) {
    LogContextExitor ctx(log, "parseUserAuthInfoRequest");
    const char *err = "Error parsing userauth info request";
    passwordChange = false;
    uint32_t off = 0;
    StringBuffer name, instruction, language;
    uint32_t count = 0;
    if (!readType(msg, off, kSshMsgUserAuth60)) return fieldError(log, err, 1);
    if (!sshParseString(msg, off, name)) return fieldError(log, err, 2);
    sshLogServerText("name", name.getString(), log);
    if (!sshParseString(msg, off, instruction)) return fieldError(log, err, 3);
    sshLogServerText("instruction", instruction.getString(), log);
    passwordChange = looksLikePasswordChange(instruction);
    if (!sshParseString(msg, off, language)) return fieldError(log, err, 4);
    sshLogServerText("language", language.getString(), log);
    // The count comes from the server, so it is bounded before it drives the loop.
    if (!sshParseUint32(msg, off, count) || count > kSshMaxInfoPrompts) return fieldError(log, err, 5);
    log.logDataUint("numPrompts", count);
    for (uint32_t i = 0; i < count; ++i) {
        StringBuffer prompt;
        bool echo = false;
        if (!sshParseString(msg, off, prompt)) return fieldError(log, err, 6);
        sshLogServerText("prompt", prompt.getString(), log);
        if (!sshParseBool(msg, off, echo)) return fieldError(log, err, 7);
        log.logDataBool("echo", echo);
        if (looksLikePasswordChange(prompt)) passwordChange = true;
        if (!prompts.appendString(prompt.getString())) return false;
    }
    return true;
}

bool parseUserAuthFailure(const DataBuffer &msg, ExtPtrArraySb &methods, bool &partialSuccess, LogBase &log) {
    partialSuccess = false;
    uint32_t off = 0;
    if (!readType(msg, off, kSshMsgUserAuthFailure)) return fieldError(log, "Error parsing userauth failure", 1);
    if (!sshParseNameList(msg, off, methods)) return fieldError(log, "Error parsing userauth failure", 2);
    if (!sshParseBool(msg, off, partialSuccess)) return fieldError(log, "Error parsing userauth failure", 3);
    return true;
}

// The reason code stays set even if the description cannot be read, so a caller can still report
// it after a false result.
bool parseDisconnect(const DataBuffer &msg, uint32_t &reasonCode, StringBuffer &description, LogBase &log) {
    reasonCode = 0;
    description.clear();
    uint32_t off = 0;
    if (!readType(msg, off, kSshMsgDisconnect)) return fieldError(log, "Error parsing disconnect", 1);
    if (!sshParseUint32(msg, off, reasonCode)) return fieldError(log, "Error parsing disconnect", 2);
    if (!sshParseString(msg, off, description)) return fieldError(log, "Error parsing disconnect", 3);
    return true;
}

// Stores the server's channel number and limits in channel, which the caller must already have
// picked: the recipient number is only logged. A message cut short leaves the fields read so far
// changed.
bool parseChannelOpenConfirmation(const DataBuffer &msg, SshChannel &channel, LogBase &log) {
    const char *err = "Error parsing channel open response";
    uint32_t off = 0, ours = 0;
    if (!readType(msg, off, kSshMsgChannelOpenConfirmation)) return fieldError(log, err, 1);
    if (!sshParseUint32(msg, off, ours)) return fieldError(log, err, 2);
    log.logDataUint("ClientChannelNum", ours);
    if (!sshParseUint32(msg, off, channel.serverChannel)) return fieldError(log, err, 3);
    log.logDataUint("ServerChannelNum", channel.serverChannel);
    if (!sshParseUint32(msg, off, channel.serverInitialWindowSize)) return fieldError(log, err, 4);
    channel.serverWinSize = channel.serverInitialWindowSize;
    log.logDataUint("ServerInitialWindowSize", channel.serverInitialWindowSize);
    if (!sshParseUint32(msg, off, channel.serverMaxPacketSize)) return fieldError(log, err, 5);
    log.logDataUint("serverMaxPacketSize", channel.serverMaxPacketSize);
    return true;
}

bool parseChannelOpenFailure(const DataBuffer &msg, uint32_t &reasonCode, StringBuffer &description, LogBase &log) {
    const char *err = "Error parsing channel open failure";
    reasonCode = 0;
    description.clear();
    uint32_t off = 0, ours = 0;
    if (!readType(msg, off, kSshMsgChannelOpenFailure)) return fieldError(log, err, 1);
    if (!sshParseUint32(msg, off, ours)) return fieldError(log, err, 2);
    if (!sshParseUint32(msg, off, reasonCode)) return fieldError(log, err, 3);
    if (!sshParseString(msg, off, description)) return fieldError(log, err, 4);
    return true;
}

namespace {

// The type byte and recipient channel of a channel message; a wrong type logs failedLine.
bool readChannelHead(const DataBuffer &msg, uint32_t &off, uint8_t expected, uint32_t &channel, const char *failedLine,
                     LogBase *log) {
    // Marks the channel as unread until the number is parsed; the return value, not this number,
    // tells success.
    channel = 0xFFFFFFFF;
    uint8_t type = 0;
    if (!sshParseByte(msg, off, type)) return false;
    if (type != expected) {
        if (log) {
            log->logError(failedLine);
            log->logDataUint("mType", type);
        }
        return false;
    }
    return sshParseUint32(msg, off, channel);
}

// data may already hold bytes, so length is the growth: 100 bytes before and 140 after give 40.
bool readAppended(const DataBuffer &msg, uint32_t &off, DataBuffer &data, uint32_t &length, LogBase &log) {
    const uint32_t before = data.getSize();
    length = 0;
    if (!sshParseBinaryString(msg, off, data, log)) return false;
    length = data.getSize() - before;
    return true;
}

} // namespace

// The payload is added to the end of data, not put in its place, so a caller can gather several
// messages; length tells this message's share.
bool parseChannelData(const DataBuffer &msg, uint32_t &channel, DataBuffer &data, uint32_t &length, LogBase &log) {
    uint32_t off = 0;
    length = 0;
    return readChannelHead(msg, off, kSshMsgChannelData, channel, "Parsing MSG_CHANNEL_DATA failed.", &log) &&
           readAppended(msg, off, data, length, log);
}

// Reads only the length field, so the data itself need not be there yet. length is what the server
// claims and is not compared with the size of msg.
bool parseChannelDataLength(const DataBuffer &msg, uint32_t &channel, uint32_t &length, LogBase &log) {
    uint32_t off = 0;
    length = 0;
    return readChannelHead(msg, off, kSshMsgChannelData, channel, "Parsing MSG_CHANNEL_DATA length failed.", &log) &&
           sshParseUint32(msg, off, length);
}

// dataType is not touched until the head has been read, so it means nothing after a false result.
// A wrong message type is not logged here.
bool parseChannelExtendedData(const DataBuffer &msg, uint32_t &channel, uint32_t &dataType, DataBuffer &data,
                              uint32_t &length, LogBase &log) {
    uint32_t off = 0;
    length = 0;
    return readChannelHead(msg, off, kSshMsgChannelExtendedData, channel, nullptr, nullptr) &&
           sshParseUint32(msg, off, dataType) && readAppended(msg, off, data, length, log);
}

namespace {

// Reads the part common to all channel requests and leaves off at the first byte of the type's own
// fields, where parseExitStatus and parseExitSignal go on.
bool readRequestHead(const DataBuffer &msg, uint32_t &off, uint32_t &channel, StringBuffer &requestType,
                     bool &wantReply) {
    requestType.clear();
    wantReply = false;
    return readChannelHead(msg, off, kSshMsgChannelRequest, channel, nullptr, nullptr) &&
           sshParseString(msg, off, requestType) && sshParseBool(msg, off, wantReply);
}

} // namespace

bool parseChannelRequest(const DataBuffer &msg, uint32_t &channel, StringBuffer &requestType, bool &wantReply) {
    uint32_t off = 0;
    return readRequestHead(msg, off, channel, requestType, wantReply);
}

// requestType is returned but not compared, so the caller must see that it names an exit status
// before using status; other requests can have bytes in the same place.
bool parseExitStatus(const DataBuffer &msg, uint32_t &channel, StringBuffer &requestType, bool &wantReply,
                     uint32_t &status) {
    uint32_t off = 0;
    return readRequestHead(msg, off, channel, requestType, wantReply) && sshParseUint32(msg, off, status);
}

bool parseExitSignal(const DataBuffer &msg, SshChannel &channel, LogBase &log) {
    LogContextExitor ctx(log, "parseExitSignal");
    uint32_t off = 0, num = 0;
    StringBuffer requestType;
    bool wantReply = false;
    if (!readRequestHead(msg, off, num, requestType, wantReply)) return false;
    log.logDataUint("channelNum", num);
    sshLogServerText("requestType", requestType.getString(), log);
    if (!sshParseString(msg, off, channel.signalName)) return false;
    sshLogServerText("signalName", channel.signalName.getString(), log);
    if (!sshParseBool(msg, off, channel.coreDumped)) return false;
    log.logDataBool("coreDumped", channel.coreDumped);
    if (!sshParseString(msg, off, channel.errorMessage)) return false;
    sshLogServerText("errorMessage", channel.errorMessage.getString(), log);
    // Set last, so this call raises the flag only once the signal name, core flag and message were
    // all parsed. The language tag that RFC 4254 puts after the message is left unread.
    channel.exitSignalReceived = true;
    return true;
}

// Gives the number that follows the type byte without parsing the rest, so a message can be
// matched to its channel first. -1 stands for a type outside the channel range or a message too
// short to hold the number.
int channelNumOfMessage(const DataBuffer &msg) {
    uint32_t off = 0, num = 0;
    uint8_t type = 0;
    if (!sshParseByte(msg, off, type) || type < kSshMsgChannelFirst || type > kSshMsgChannelLast ||
        !sshParseUint32(msg, off, num))
        return -1;
    return static_cast<int>(num);
}

// Turns the same request that parseUserAuthInfoRequest reads into XML, keeping the echo flag of
// each prompt. The caller gets either a whole document or an empty xml.
void infoRequestToXml(const DataBuffer &msg, StringBuffer &xml, LogBase &log) {
    LogContextExitor ctx(log, "infoRequestToXml");
    xml.clear();
    uint32_t off = 0;
    StringBuffer name, instruction, language;
    uint32_t count = 0;
    const char *failed = nullptr;
    // The letter names the first read that failed. The chain stops there, since each read starts
    // where the last one ended; language is read only to move past it.
    if (!readType(msg, off, kSshMsgUserAuth60))
        failed = "(a)";
    else if (!sshParseString(msg, off, name))
        failed = "(b)";
    else if (!sshParseString(msg, off, instruction))
        failed = "(c)";
    else if (!sshParseString(msg, off, language))
        failed = "(d)";
    else if (!sshParseUint32(msg, off, count) || count > kSshMaxInfoPrompts)
        failed = "(e)";
    if (!failed) {
        sshLogServerText("name", name.getString(), log);
        sshLogServerText("instruction", instruction.getString(), log);
        log.logDataUint("numPrompts", count);
        (void)xml.append("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<infoRequest numPrompts=\"");
        (void)xml.appendUint(count);
        (void)xml.append("\">\r\n\t<name>");
        appendXmlText(name, xml);
        (void)xml.append("\t</name>\r\n\t<instruction>");
        appendXmlText(instruction, xml);
        (void)xml.append("\t</instruction>\r\n");
    }
    // Elements are numbered from 1, so two prompts give prompt1 and prompt2, each with its own
    // echo attribute. A failure ends the loop through its condition.
    for (uint32_t i = 1; !failed && i <= count; ++i) {
        StringBuffer prompt;
        bool echo = false;
        if (!sshParseString(msg, off, prompt)) {
            failed = "(f)";
        } else if (!sshParseBool(msg, off, echo)) {
            failed = "(g)";
        } else {
            sshLogServerText("prompt", prompt.getString(), log);
            (void)xml.append("\t<prompt");
            (void)xml.appendUint(i);
            (void)xml.append(echo ? " echo=\"1\">" : " echo=\"0\">");
            appendXmlText(prompt, xml);
            (void)xml.append("</prompt");
            (void)xml.appendUint(i);
            (void)xml.append(">\r\n");
        }
    }
    // A bad later prompt throws away the XML built so far, so the caller never sees part of a
    // request.
    if (failed) {
        xml.clear();
        StringBuffer line("Error parsing userauth info request ");
        (void)line.append(failed);
        log.logError(line.getString());
        return;
    }
    (void)xml.append("</infoRequest>\r\n");
}

} // namespace sarvik
