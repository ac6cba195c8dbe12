// The channels of one SSH transport: the open ones, and those the server closed that someone still
// uses or whose close handshake is unfinished. A record is deleted only when no one has it checked
// out; SshChannelReturn gives a checkout back on every exit path.
#pragma once

#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"

namespace sarvik {

class LogBase;
class SshChannel;

class ChannelPool : public SarvikObject, public SarvikCritSec {
public:
    ChannelPool();
    ~ChannelPool() override;
    ChannelPool(const ChannelPool &) = delete;
    ChannelPool &operator=(const ChannelPool &) = delete;

    // The pool owns the record from now on (null is ignored).
    void addOpenChannel(SshChannel *channel);
    // The record with the number, open list first, with its checkout count raised; null when none.
    SshChannel *checkoutChannel(int clientChannel);
    SshChannel *checkoutOpenChannel(int clientChannel);
    void returnChannel(SshChannel *channel);
    // The owner gives the number up: open records are flagged, closed ones deleted once unused.
    bool markForRelease(int clientChannel);
    // Closed records leave the open list; those closed both ways (or given up) and unused are deleted.
    void moveClosedChannels(LogBase &log);
    void logChannels(LogBase &log);
    void clear();
    // Whether a record with the number is in the open list and the server has not closed it.
    bool isOpen(int clientChannel);
    // Whether any record of either list has the number.
    bool holds(int clientChannel);

private:
    static SshChannel *findInList(const ExtPtrArray &list, int clientChannel);
    SshChannel *checkout(SshChannel *channel);
    bool releaseFromClosed(int clientChannel);
    static void logList(const ExtPtrArray &list, const char *context, LogBase &log);

    ExtPtrArray m_open;
    ExtPtrArray m_closed;
};

// Returns one checkout when it goes out of scope.
class SshChannelReturn {
public:
    SshChannelReturn(ChannelPool &pool, SshChannel *channel) : m_pool(&pool), m_channel(channel) {}
    virtual ~SshChannelReturn();
    SshChannelReturn(const SshChannelReturn &) = delete;
    SshChannelReturn &operator=(const SshChannelReturn &) = delete;

    SshChannel *channel() const { return m_channel; }

private:
    ChannelPool *m_pool;
    SshChannel *m_channel;
};

} // namespace sarvik
