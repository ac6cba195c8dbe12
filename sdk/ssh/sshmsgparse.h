// Readers of the messages a server sends during authentication and outside the key exchange, and
// the message numbers the read loop and authentication route on. Each reads its fields in wire
// order from offset 0 and stops at the first one it cannot read (fields read before stay set).
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class ExtPtrArraySb;
class LogBase;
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
    kSshMsgChannelFirst = 91,
    kSshMsgChannelWindowAdjust = 93,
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

// An info request as XML (name, instruction and prompts escaped, control bytes dropped); empty when
// the request cannot be read.
void infoRequestToXml(const DataBuffer &msg, StringBuffer &xml, LogBase &log);

// A server's text for the log and the transcript: control bytes become \xNN, so a banner cannot
// forge log lines or terminal sequences.
void sshEscapeServerText(const char *text, StringBuffer &out);

} // namespace sarvik
