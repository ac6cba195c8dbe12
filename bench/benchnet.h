// Loopback helpers of the benchmarks that start real peers.
#pragma once

#include <sys/types.h>

namespace benchnet {

// A port nobody listens on at 127.0.0.1 right now.
int freePort();
// A socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port);
// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port);
// Starts argv (argv[0] a full path) with its output discarded and waits, within about ten seconds,
// until 127.0.0.1:port accepts; the process id, or -1 when it could not be started.
pid_t spawnPeer(const char *const argv[], int port);
// Ends a peer spawnPeer started (-1: none) and reaps it.
void stopPeer(pid_t pid);

} // namespace benchnet
