// One program per database: an exclusive lock on <database>.quorvel-lock, held for the life of the
// process (the system drops it when the process ends, however it ends). The file holds the number
// of the process that has the lock, so that a second one can say who serves the database.
#pragma once

#include <string>

namespace quorvel {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    static std::string pathFor(const std::string &database) { return database + ".quorvel-lock"; }

    // False with the message when another process holds the lock or the file cannot serve (made
    // 0600, never through a symbolic link).
    [[nodiscard]] bool acquire(const std::string &database, std::string &error);

private:
    int m_fd = -1;
};

} // namespace quorvel
