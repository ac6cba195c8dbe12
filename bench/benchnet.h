// Loopback helpers of the benchmarks that start real peers.
#pragma once

namespace benchnet {

// A port nobody listens on at 127.0.0.1 right now.
int freePort();
// A socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port);
// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port);

} // namespace benchnet
