// Loopback helpers of the benchmarks that start real peers.
#pragma once

namespace benchnet {

// A port nobody listens on at 127.0.0.1 right now.
int freePort();
// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port);

} // namespace benchnet
