/*
 * Finds loopback ports, starts peer programs on them and stops them again. A caller takes a port
 * from freePort, hands it to the peer's arguments and to spawnPeer, and later gives the returned
 * id to stopPeer. spawnPeer learns that the peer is ready by polling accepts, which makes a real
 * connection and closes it at once.
 */
#include "benchnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

extern char **environ;

namespace benchnet {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

} // namespace

int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose; getsockname then reads the number it chose.
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const sockaddr_in sa = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) return fd;
    close(fd);
    return -1;
}

bool accepts(int port) {
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

pid_t spawnPeer(const char *const argv[], int port) {
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // 500 waits of 20 ms make the ten seconds; when they run out the id is still returned, so it
    // doesn't prove that the port accepts.
    for (int i = 0; i < 500 && pid > 0 && !accepts(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pid;
}

void stopPeer(pid_t pid) {
    // kill with -1 would signal every process the user may reach.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace benchnet
