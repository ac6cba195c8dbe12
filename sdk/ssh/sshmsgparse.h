// Readers of the messages a server sends during authentication and outside the key exchange, and
// the message numbers the read loop and authentication route on. Each reads its fields in wire
// order from offset 0 and stops at the first one it cannot read (fields read before stay set).
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class ExtPtrArraySb;
class LogBase;
class SshChannel;
class StringBuffer;
class XString;

enum SshMsgType : uint8_t {
    kSshMsgDisconnect = 1,
    kSshMsgIgnore = 2,
    kSshMsgDebug = 4,
    kSshMsgServiceRequest = 5,
    kSshMsgServiceAccept = 6,
    kSshMsgExtInfo = 7,
    kSshMsgKexInit = 20,
    kSshMsgNewKeys = 21,
    kSshMsgKex31 = 31,
    kSshMsgKex33 = 33,
    kSshMsgUserAuthRequest = 50,
    kSshMsgUserAuthFailure = 51,
    kSshMsgUserAuthSuccess = 52,
    kSshMsgUserAuthBanner = 53,
    kSshMsgUserAuth60 = 60, // PK_OK, PASSWD_CHANGEREQ or INFO_REQUEST, by method
    kSshMsgUserAuthInfoResponse = 61,
    kSshMsgGlobalRequest = 80,
    kSshMsgRequestFailure = 82,
    kSshMsgChannelOpen = 90,
    kSshMsgChannelFirst = 91,
    kSshMsgChannelOpenConfirmation = 91,
    kSshMsgChannelOpenFailure = 92,
    kSshMsgChannelWindowAdjust = 93,
    kSshMsgChannelData = 94,
    kSshMsgChannelExtendedData = 95,
    kSshMsgChannelEof = 96,
    kSshMsgChannelClose = 97,
    kSshMsgChannelRequest = 98,
    kSshMsgChannelSuccess = 99,
    kSshMsgChannelFailure = 100,
    kSshMsgChannelLast = 100,
};

// More prompts than this in one info request is a hostile server, not a login.
const uint32_t kSshMaxInfoPrompts = 100;

[[nodiscard]] bool parseUserAuthBanner(const DataBuffer &msg, XString &banner, XString &language, LogBase &log);
[[nodiscard]] bool parseGlobalRequest(const DataBuffer &msg, XString &name, bool &wantReply, LogBase &log);
// Prompts are appended; the flag tells a password-change request ("expired" in the instruction or a
// "new password" prompt, case ignored).
[[nodiscard]] bool parseUserAuthInfoRequest(const DataBuffer &msg, ExtPtrArraySb &prompts, bool &passwordChange,
                                            LogBase &log);
[[nodiscard]] bool parseUserAuthFailure(const DataBuffer &msg, ExtPtrArraySb &methods, bool &partialSuccess,
                                        LogBase &log);
[[nodiscard]] bool parseDisconnect(const DataBuffer &msg, uint32_t &reasonCode, StringBuffer &description,
                                   LogBase &log);

// ---- channel messages (RFC 4254); a channel number not yet read is 0xFFFFFFFF ----
// serverChannel, serverInitialWindowSize (also as serverWinSize) and serverMaxPacketSize of the channel.
[[nodiscard]] bool parseChannelOpenConfirmation(const DataBuffer &msg, SshChannel &channel, LogBase &log);
// The language tag is not read.
[[nodiscard]] bool parseChannelOpenFailure(const DataBuffer &msg, uint32_t &reasonCode, StringBuffer &description,
                                           LogBase &log);
// The data is appended; length is the number of bytes appended.
[[nodiscard]] bool parseChannelData(const DataBuffer &msg, uint32_t &channel, DataBuffer &data, uint32_t &length,
                                    LogBase &log);
// The data's length field only, for a check before the bytes are taken.
[[nodiscard]] bool parseChannelDataLength(const DataBuffer &msg, uint32_t &channel, uint32_t &length, LogBase &log);
[[nodiscard]] bool parseChannelExtendedData(const DataBuffer &msg, uint32_t &channel, uint32_t &dataType,
                                            DataBuffer &data, uint32_t &length, LogBase &log);
[[nodiscard]] bool parseChannelRequest(const DataBuffer &msg, uint32_t &channel, StringBuffer &requestType,
                                       bool &wantReply);
[[nodiscard]] bool parseExitStatus(const DataBuffer &msg, uint32_t &channel, StringBuffer &requestType, bool &wantReply,
                                   uint32_t &status);
// signalName, coreDumped and errorMessage of the channel, then exitSignalReceived.
[[nodiscard]] bool parseExitSignal(const DataBuffer &msg, SshChannel &channel, LogBase &log);
// The recipient channel of a channel message (91 to 100); -1 for another type or a short payload.
int channelNumOfMessage(const DataBuffer &msg);

// An info request as XML (name, instruction and prompts escaped, control bytes dropped); empty when
// the request cannot be read.
void infoRequestToXml(const DataBuffer &msg, StringBuffer &xml, LogBase &log);

// A server's text for the log and the transcript: control bytes become \xNN, so a banner cannot
// forge log lines or terminal sequences. At most kSshShownTextMax bytes of the text are shown; the
// result is how many were left out.
uint32_t sshEscapeServerText(const char *text, StringBuffer &out);
// A server's text as a data line, escaped and cut, and the line that says how much was cut.
void sshLogServerText(const char *name, const char *text, LogBase &log);

// The messages a server may send at any time and as often as it likes (IGNORE, DEBUG,
// USERAUTH_BANNER, GLOBAL_REQUEST), counted per connection: each is still handled, but past the
// first kMaxLogged of its type the log and the transcript no longer show it, so a flood of them
// cannot grow either without end. Other types are always shown.
class SshServerMessageLog {
public:
    static const uint32_t kMaxLogged = 16;
    // Counts a message of the type; true while it may be shown. The first one past the limit logs
    // the line that says so.
    bool take(uint32_t type, LogBase &log);
    // Whether the last message of the type that was counted may be shown.
    bool shown(uint32_t type) const;
    // A new connection starts from nothing.
    void reset();

private:
    static int slotOf(uint32_t type);
    uint32_t m_counts[4] = {};
};

} // namespace sarvik
