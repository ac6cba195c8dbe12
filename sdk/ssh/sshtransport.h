// The SSH-2 client transport (RFC 4253) over a connection endpoint: the binary packets of both
// directions with the suite in force, the switch to new keys, and the session transcript. The key
// exchange that derives the keys and the services above it build on these operations.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/sshseam.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/ssh/sshpacket.h"

namespace sarvik {

class LogBase;
class SocketParams;

// What the negotiation chose for each direction.
struct SshChosenAlgorithms {
    int inCipher = kSshCipherNone;
    int outCipher = kSshCipherNone;
    int inMac = kSshMacNone;
    int outMac = kSshMacNone;
    int inCompression = kSshCompressNone;
    int outCompression = kSshCompressNone;
};

class SshTransportImpl : public SshTransport {
public:
    SshTransportImpl();
    ~SshTransportImpl() override;

    TlsEndpoint &endpoint() { return m_endpoint; }

    // Sends one message; packetSize is what went on the wire before the MAC. The outgoing sequence
    // number moves on whether or not the bytes went out.
    bool sendSshPacket(const char *msgName, const char *transcriptText, const DataBuffer &payload, uint32_t &packetSize,
                       SocketParams &sp, LogBase &log);
    bool sendMessage(const char *msgName, const char *transcriptText, const DataBuffer &payload, SocketParams &sp,
                     LogBase &log);
    // Reads one packet and appends its payload to out (replaced). The first read may poll (noWait)
    // and waits timeoutMs (0: the idle time-out); the rest of a packet whose first bytes arrived gets
    // at least 5 s. A refused packet sets the fatal flag and closes the connection.
    bool readSshPacket(DataBuffer &out, bool noWait, uint32_t timeoutMs, SocketParams &sp, LogBase &log);
    // Puts the chosen algorithms in force with the derived keys A to F.
    bool installNewKeys(LogBase &log);

    // Installs given keys A-F and suite names without a key exchange (tests and tools).
    bool installSuiteForTest(const char *cipher, const char *mac, const char *compression, const DataBuffer keys[6],
                             LogBase &log);

    bool isConnected(LogBase &log) override { return m_endpoint.isConnected(log); }

    // Fields the key exchange and negotiation fill.
    SshChosenAlgorithms m_chosen;
    DataBuffer m_derivedKeys[6]; // A to F of RFC 4253 section 7.2
    bool m_hmacBug = false;
    bool m_delayedCompression = false;
    bool m_isRekey = false;
    bool m_sessionLogEnabled = false;
    StringBuffer m_sessionLog; // the transcript
    uint32_t m_lastSendTick = 0;
    uint32_t m_packetsSent = 0;

    uint32_t outSeq() const { return m_out.seq(); }
    uint32_t inSeq() const { return m_in.seq(); }
    // Both are 0 at the start of every TCP connection.
    void setSequenceNumbers(uint32_t out, uint32_t in);

private:
    class EndpointSource;
    void transcript(const char *prefix, const char *name, const char *text);
    bool installDirection(bool outgoing, LogBase &log);

    TlsEndpoint m_endpoint;
    SshPacketDirection m_out;
    SshPacketDirection m_in;
    DataBuffer m_sendBuf;
};

} // namespace sarvik
