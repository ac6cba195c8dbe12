// An SSH channel that hands a fuzz input out in chunks, one per read, then times out, and swallows
// what is sent to it; and a tunnel connection over one, for targets that drive TLS or the
// endpoint's reads over a tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "sdk/core/databuffer.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"

class ScriptedChannel : public sarvik::SshTransport {
public:
    std::deque<std::string> chunks;
    bool readChannelData(int, sarvik::SshReadParams &rp, sarvik::SocketParams &sp, sarvik::LogBase &) override {
        if (chunks.empty()) {
            sp.m_timedOut = true;
            return false;
        }
        const bool ok = rp.output->append(chunks.front().data(), chunks.front().size());
        chunks.pop_front();
        return ok;
    }
    bool channelSendData2(int, const uint8_t *, uint32_t length, uint32_t, uint32_t &sentCount, sarvik::SshReadParams &,
                          sarvik::SocketParams &, sarvik::LogBase &) override {
        sentCount = length;
        return true;
    }
    bool isConnected(sarvik::LogBase &) override { return true; }
    bool isInvalidSocket() override { return false; }
};

// A tunnel connection (one reference for the caller) on the given channel number over the input
// from `from` on, cut into chunks of chunkSize(pos) bytes, pos being where the chunk starts; null
// when none can be made.
template <class ChunkSize>
sarvik::Socket2 *makeScriptedTunnel(const uint8_t *data, size_t size, size_t from, int channelNum,
                                    const ChunkSize &chunkSize) {
    auto *channel = new ScriptedChannel();
    channel->incRefCount();
    for (size_t pos = from; pos < size;) {
        const size_t n = chunkSize(pos);
        channel->chunks.emplace_back(reinterpret_cast<const char *>(data + pos), n < size - pos ? n : size - pos);
        pos += n;
    }
    sarvik::Socket2 *tunnel = sarvik::Socket2::createNewObject();
    if (!tunnel) {
        channel->decRefCount();
        return nullptr;
    }
    tunnel->attachSshChannel(channel, channelNum);
    return tunnel;
}
