// One SSH connection-protocol channel (RFC 4254 section 5): the numbers of both ends, the flow-control
// windows of both directions, the data received and not yet read, and what the server reported about
// the channel's open and end. The channel operations themselves are members of the transport, under
// whose mutex the fields change once the record is in its pool.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

// Who opened a channel.
const int kSshChannelKindSftp = 1;
const int kSshChannelKindTunnel = 4;

// The receive window announced and restored, and the level at or below which it is refilled.
const uint32_t kSshClientInitialWindow = 0x200000;
const uint32_t kSshWindowRefillLevel = 0x20000;
// What the packet framing may add to a CHANNEL_DATA's bytes; a server maximum packet size at or below
// it leaves no room for data.
const uint32_t kSshChannelPacketHeadroom = 64;

// Adds " name=value" (no leading space on an empty text) to a transcript text.
void sshTranscriptPair(StringBuffer &text, const char *name, const char *value);
void sshTranscriptPair(StringBuffer &text, const char *name, uint32_t value);
// Moves a pickup's bytes to the end of dest; the pickup keeps them only when memory ran out.
void sshMovePickup(DataBuffer &pickup, DataBuffer &dest);

class SshChannel : public NonRefCountedObj {
public:
    static constexpr uint32_t kValidTag = 0xA611CBBC;

    SshChannel() = default;
    ~SshChannel() override;
    SshChannel(const SshChannel &) = delete;
    SshChannel &operator=(const SshChannel &) = delete;

    // Null when memory runs out.
    static SshChannel *newSshChannel();
    // The next client channel number of the process (100 first); numbers are never reused.
    static uint32_t nextClientChannel();

    bool checkTag() const { return tag == kValidTag; }
    // Bytes received and not yet handed to a reader.
    uint32_t unreadBytes() const { return m_dataPickup.getSize() + extDataPickup.getSize(); }

    int32_t checkoutCount = 0;
    bool releasePending = false;
    uint32_t tag = kValidTag;
    bool markedForRelease = false;
    int32_t channelKind = 0;
    StringBuffer channelType;
    uint32_t clientChannel = 0;
    uint32_t clientInitialWindowSize = kSshClientInitialWindow;
    uint32_t clientMaxPacketSize = 0x8000;
    uint32_t serverChannel = 0;
    uint32_t serverInitialWindowSize = 0;
    uint32_t serverMaxPacketSize = 0;
    uint32_t clientWindow = kSshClientInitialWindow;
    uint32_t serverWinSize = 0;
    DataBuffer m_dataPickup;
    DataBuffer extDataPickup;
    bool eof = false;
    bool closed = false;
    bool sentClose = false;
    // The server sent past the receive window: the data is dropped, the channel closed, and its
    // reads fail.
    bool overran = false;
    bool discon = false;
    bool exitStatusReceived = false;
    bool exitSignalReceived = false;
    uint32_t exitStatusCode = 0;
    StringBuffer signalName;
    bool coreDumped = false;
    StringBuffer errorMessage;
    StringBuffer x11_address;
    uint32_t x11_port = 0;
    StringBuffer directTcpHost;
    uint32_t directTcpPort = 0;
    // The server's answer to the open (91 or 92; 0 while none came) and its message.
    int openAnswer = 0;
    DataBuffer openReply;
    // The opener stopped waiting for that answer: a confirmation that comes later is closed at once.
    bool openGivenUp = false;
    // Data, extended data and requests received so far, and the type of the last: a reader waiting on
    // the channel learns of them whichever thread read them.
    uint32_t eventCount = 0;
    int lastEventType = 0;
};

} // namespace sarvik
