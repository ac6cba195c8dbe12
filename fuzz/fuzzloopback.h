// Loopback plumbing for the fuzz targets that read from a socket: one listener for the whole run,
// and a peer that writes the input and closes, so the reader sees the bytes and then the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace fuzzloopback {

// The port of the run's listener, whose descriptor goes to *fd.
inline int listenerPort(int *fd) {
    static int lfd = -1, port = 0;
    if (lfd < 0) {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(lfd, 4);
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    *fd = lfd;
    return port;
}

// Accepts the connection the target just made and plays the input as the peer; false when none came.
inline bool feedPeer(int listenFd, const uint8_t *data, size_t size) {
    const int peer = accept(listenFd, nullptr, nullptr);
    if (peer < 0) return false;
    // Inputs of fuzzing size fit the socket buffers; then the end of stream.
    if (size) (void)!write(peer, data, size);
    close(peer);
    return true;
}

} // namespace fuzzloopback
