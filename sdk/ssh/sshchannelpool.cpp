/*
 * Keeps channel records in an open and a closed list under one lock and decides when a record may
 * go. Checkouts raise a record's count and returnChannel lowers it, but a return never deletes: a
 * record that was in use stays until a later moveClosedChannels or markForRelease finds its count
 * at zero. The closed and sentClose flags that steer the sweep are read here but set elsewhere.
 * The private helpers take no lock themselves, so the public method calling them must hold it.
 */
#include "sdk/ssh/sshchannelpool.h"

#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/ssh/sshchannel.h"

namespace sarvik {

namespace {

SshChannel *channelAt(const ExtPtrArray &list, int i) {
    return static_cast<SshChannel *>(list.elementAt(i));
}

// removeAt hands the pointer back without deleting the record, although the list owns its
// elements, so the deletion has to follow here.
void deleteAt(ExtPtrArray &list, int i) {
    SarvikObject::deleteObject(list.removeAt(i));
}

} // namespace

ChannelPool::ChannelPool() {
    m_open.setOwnsObjects(true);
    m_closed.setOwnsObjects(true);
}

ChannelPool::~ChannelPool() {
    clear();
}

// Checkout counts are not consulted, so no record may still be in use by a checkout holder when
// this runs.
void ChannelPool::clear() {
    CritSecExitor lock(*this);
    m_open.removeAllObjects();
    m_closed.removeAllObjects();
}

void ChannelPool::addOpenChannel(SshChannel *channel) {
    if (!channel) return;
    CritSecExitor lock(*this);
    // Ownership passes even on failure: a record the list cannot take is deleted at once, so the
    // caller must not rely on its pointer afterwards.
    if (!m_open.appendObject(channel)) SarvikObject::deleteObject(channel);
}

SshChannel *ChannelPool::findInList(const ExtPtrArray &list, int clientChannel) {
    // -1 means no channel; unchecked, it would convert to 4294967295 and be compared like a real
    // number.
    if (clientChannel == -1) return nullptr;
    for (int i = list.getSize() - 1; i >= 0; --i) {
        SshChannel *ch = channelAt(list, i);
        if (ch && ch->clientChannel == static_cast<uint32_t>(clientChannel)) return ch;
    }
    return nullptr;
}

SshChannel *ChannelPool::checkout(SshChannel *channel) {
    if (channel) ++channel->checkoutCount;
    return channel;
}

SshChannel *ChannelPool::checkoutChannel(int clientChannel) {
    CritSecExitor lock(*this);
    SshChannel *ch = findInList(m_open, clientChannel);
    // Both lookups run under one lock, so a record being moved from the open to the closed list
    // cannot be missed between them.
    return checkout(ch ? ch : findInList(m_closed, clientChannel));
}

SshChannel *ChannelPool::checkoutOpenChannel(int clientChannel) {
    CritSecExitor lock(*this);
    return checkout(findInList(m_open, clientChannel));
}

void ChannelPool::returnChannel(SshChannel *channel) {
    if (!channel) return;
    CritSecExitor lock(*this);
    if (channel->checkoutCount > 0) --channel->checkoutCount;
}

bool ChannelPool::isOpen(int clientChannel) {
    CritSecExitor lock(*this);
    const SshChannel *ch = findInList(m_open, clientChannel);
    return ch && !ch->closed;
}

bool ChannelPool::holds(int clientChannel) {
    CritSecExitor lock(*this);
    return findInList(m_open, clientChannel) || findInList(m_closed, clientChannel);
}

bool ChannelPool::markForRelease(int clientChannel) {
    if (clientChannel == -1) return false;
    CritSecExitor lock(*this);
    bool found = false;
    for (int i = 0; i < m_open.getSize(); ++i) {
        SshChannel *ch = channelAt(m_open, i);
        if (ch && ch->clientChannel == static_cast<uint32_t>(clientChannel)) {
            ch->markedForRelease = true;
            found = true;
        }
    }
    // The call stands first because || would skip it once found is true, and a closed record would
    // then not be released.
    return releaseFromClosed(clientChannel) || found;
}

bool ChannelPool::releaseFromClosed(int clientChannel) {
    bool found = false;
    // Walks backwards so that a deletion does not shift the entries still to be visited. Besides
    // the wanted number, it deletes other records whose releasePending was set earlier and whose
    // last checkout has since been returned.
    for (int i = m_closed.getSize() - 1; i >= 0; --i) {
        SshChannel *ch = channelAt(m_closed, i);
        if (!ch) continue;
        const bool thisOne = ch->clientChannel == static_cast<uint32_t>(clientChannel);
        found = found || thisOne;
        if (ch->checkoutCount > 0) {
            if (thisOne) ch->releasePending = true;
        } else if (thisOne || ch->releasePending) {
            deleteAt(m_closed, i);
        }
    }
    return found;
}

void ChannelPool::moveClosedChannels(LogBase &) {
    CritSecExitor lock(*this);
    for (int i = m_open.getSize() - 1; i >= 0; --i) {
        SshChannel *ch = channelAt(m_open, i);
        if (!ch) {
            (void)m_open.removeAt(i);
            continue;
        }
        if (!ch->closed) continue;
        // Still in use, or the server's CLOSE not yet answered by a live owner: keep it around.
        const bool keep = ch->checkoutCount > 0 || (!ch->markedForRelease && !ch->sentClose);
        if (!keep) {
            deleteAt(m_open, i);
        } else if (!m_closed.appendObject(m_open.removeAt(i))) {
            SarvikObject::deleteObject(ch);
        }
    }
    // Records moved by the loop above are examined here too. One with closed and sentClose set and
    // a count of 1 is moved, then flagged releasePending; once its holder returns it, the next
    // call finds 0 and deletes it.
    for (int i = m_closed.getSize() - 1; i >= 0; --i) {
        SshChannel *ch = channelAt(m_closed, i);
        if (!ch) {
            (void)m_closed.removeAt(i);
        } else if (ch->closed && ch->sentClose) {
            if (ch->checkoutCount > 0)
                ch->releasePending = true;
            else
                deleteAt(m_closed, i);
        }
    }
}

void ChannelPool::logList(const ExtPtrArray &list, const char *context, LogBase &log) {
    LogContextExitor ctx(log, context);
    log.logDataLong("numChannels", list.getSize());
    for (int i = 0; i < list.getSize(); ++i) {
        const SshChannel *ch = channelAt(list, i);
        if (!ch) continue;
        StringBuffer line;
        (void)(line.appendUint(ch->clientChannel) && line.append(", eof=") && line.append(ch->eof ? "true" : "false") &&
               line.append(", closed=") && line.append(ch->closed ? "true" : "false") && line.append(", sentClose=") &&
               line.append(ch->sentClose ? "true" : "false") && line.append(", discon=") &&
               line.append(ch->discon ? "true" : "false") && line.append(", markedForRelease=") &&
               line.append(ch->markedForRelease ? "true" : "false"));
        log.logDataSb("SshChannel", line);
    }
}

void ChannelPool::logChannels(LogBase &log) {
    CritSecExitor lock(*this);
    logList(m_open, "openChannels", log);
    logList(m_closed, "closedChannels", log);
}

// The pool must outlive this guard. A null channel is accepted, so the result of a failed checkout
// can be wrapped without a test.
SshChannelReturn::~SshChannelReturn() {
    if (m_pool && m_channel) m_pool->returnChannel(m_channel);
}

} // namespace sarvik
