// Shared by the transport tests: a log that records its lines, a manual clock whose poll never
// blocks (a poll that finds nothing moves the clock by its time-out instead), loopback listeners
// and clients, and the scripted raw peer.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "platform/net/sockets.h"
#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/stringbuffer.h"

namespace nettest {

using testsupport::RecordingLog;

// An event that has asked to abort before the operation starts.
class AbortingEvent : public sarvik::ProgressEvent {
public:
    AbortingEvent() { setAbortFlag(true); }
};

// Installs a manual clock and a poll that never waits for real: when nothing is ready the clock
// moves on by the poll's time-out.
class ManualTime {
public:
    explicit ManualTime(uint64_t startMs = 1000000);
    ~ManualTime();
    platform::ManualClock clock;

private:
    platform::ScopedClock scoped_;
    platform::PollFunction previousPoll_;
};

// A listening socket on 127.0.0.1 (or ::1) that the test accepts from by hand.
class Listener {
public:
    explicit Listener(bool ipv6 = false, int backlog = 8);
    ~Listener();
    int port() const { return port_; }
    int acceptOne(); // blocking accept; -1 on failure
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Reads everything from fd until the peer closes or maxBytes arrived (blocking). *error is the
// errno that ended the reading (ECONNRESET, EAGAIN at a receive time-out), 0 when it was not one.
std::string readAll(int fd, size_t maxBytes = 1 << 20, int *error = nullptr);

// A connection to 127.0.0.1 (or ::1) whose reads give up after 5 s; -1 when it fails.
int connectLoopback(int port, bool ipv6 = false);

// tests/peers/linescript.py serving one connection of raw steps ("!send HEX", "!recv N", ...).
class RawPeer : public testsupport::LineScript {
public:
    std::string transcript() const { return received(1); }
};

using testsupport::Nginx;

std::string hex(const std::string &bytes);
std::string str(const sarvik::StringBuffer &sb);

} // namespace nettest
