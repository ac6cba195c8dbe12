/*
 * Translates Linux error values into Windows numbers and those numbers into English text. An errno
 * value is looked up in one table and a getaddrinfo code goes through a switch, which falls back
 * on the errno table for system errors. The resulting number can then be given to
 * windowsErrorText, which searches a second table. The thread's last error has two sources: errno,
 * which wins while it is not zero, and a number stored by setLastError, which shows through once
 * errno is clear.
 */
#include "platform/os/errortext.h"

#include <cerrno>
#include <netdb.h>

namespace platform {

namespace {

// One row of the errno table. The mapping runs one way, since several errno values share a number:
// EPERM, EACCES and EISDIR all give 5, and EPIPE gives 10054 just as ECONNRESET does, so a send to
// a closed peer looks like a reset connection.
struct ErrnoMapping {
    int err;
    uint32_t code;
};

// Non-blocking sockets report "in progress" and "would block" as one number, as the SDK's
// connect and read loops expect.
const ErrnoMapping kErrnoMap[] = {
    {EPERM, 5},
    {ENOENT, 2},
    {EINTR, 10004},
    {EIO, 1117},
    {E2BIG, 87},
    {EBADF, 6},
    {ENOMEM, 8},
    {EACCES, 5},
    {EFAULT, 10014},
    {EBUSY, 32},
    {EEXIST, 80},
    {EXDEV, 17},
    {ENOTDIR, 3},
    {EISDIR, 5},
    {EINVAL, 87},
    {ENFILE, 4},
    {EMFILE, 4},
    {EFBIG, 112},
    {ENOSPC, 112},
    {ESPIPE, 87},
    {EROFS, 19},
    {ENAMETOOLONG, 206},
    {ENOTEMPTY, 145},
    {ELOOP, 1921},
    {ENOSYS, 50},
    {EPIPE, 10054},
    {EAGAIN, 10035},
    {EINPROGRESS, 10035},
    {EALREADY, 10037},
    {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {EOPNOTSUPP, 10045},
    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},
    {ENETUNREACH, 10051},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {ENOBUFS, 10055},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
};

// One row of the text table, keyed by the full 32-bit number.
struct ErrorText {
    uint32_t code;
    const char *text;
};

// Has a row for each number that windowsErrorFromErrno and winsockErrorFromGai can return,
// including the fallbacks 31 and 11003. A new number in either conversion needs a row here too, or
// its text lookup returns null.
const ErrorText kTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {17, "The system cannot move the file to a different disk drive."},
    {19, "The media is write protected."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1921, "The name of the file cannot be resolved by the system."},
    {10004, "A blocking operation was interrupted."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other "
            "network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041, "A protocol was specified in the socket function call that does not support the semantics of the "
            "socket type requested."},
    {10042, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation "
            "was in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space "
            "or because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected."},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down in "
            "that direction with a previous shutdown call."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of "
            "time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10109, "The specified class was not found."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did "
            "not receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
    {0x80070057, "The parameter is incorrect."},
    {0x80092004, "Cannot find object or property."},
    {0x8009310B, "ASN1 bad tag value met."},
};

} // namespace

// Uses the numbers for file calls, so EINVAL gives 87 and EMFILE gives 4; socket code replaces a
// few of them with its own before coming here. The first matching row wins, so a second row for
// the same errno value would have no effect.
uint32_t windowsErrorFromErrno(int err) {
    if (err == 0) return 0;
    for (const auto &m : kErrnoMap) {
        if (m.err == err) return m.code;
    }
    // An errno value without a row still has to count as a failure, so it gets the general device
    // error and not 0.
    return 31;
}

// Takes the return value of getaddrinfo, which is a separate set of codes from errno. Call it
// straight after the failure and on the same thread, because one case reads errno.
uint32_t winsockErrorFromGai(int gaiCode) {
    switch (gaiCode) {
    case 0:
        return 0;
    case EAI_NONAME:
        return 11001;
#ifdef EAI_NODATA
    // The C library may leave this name undefined, depending on its feature macros, hence the
    // guard. Where it is missing, such a code takes the default, 11003.
    case EAI_NODATA:
        return 11004;
#endif
    case EAI_AGAIN:
        return 11002;
    case EAI_FAIL:
        return 11003;
    // Lack of memory has a general Windows number, 8, the same one ENOMEM maps to.
    case EAI_MEMORY:
        return 8;
    case EAI_FAMILY:
        return 10047;
    case EAI_SOCKTYPE:
        return 10044;
    case EAI_SERVICE:
        return 10109;
    case EAI_SYSTEM:
        // EAI_SYSTEM says that the real reason is in errno. The number comes from the file
        // mapping, so EMFILE gives 4 here and not the socket number 10024.
        return windowsErrorFromErrno(errno);
    default:
        return 11003;
    }
}

// errno is cleared when a number is set, so a later failing system call takes over again.
thread_local uint32_t t_lastError = 0;

// Reading clears nothing, so repeated calls agree until errno or the stored number changes.
// Example: after setLastError(183) this returns 183; if an open then fails with ENOENT, errno is 2
// and the result is 2, although 183 is still stored. Read it right after the failure, before
// another call can change errno.
uint32_t getLastError() {
    return errno != 0 ? windowsErrorFromErrno(errno) : t_lastError;
}

// Storing 0 clears both sources, so getLastError returns 0 until a later call sets errno.
void setLastError(uint32_t code) {
    t_lastError = code;
    errno = 0;
}

// Returns a string literal, which lives as long as the program and must not be freed.
const char *windowsErrorText(uint32_t code) {
    for (const auto &t : kTexts) {
        // Compares whole numbers and does not unpack an HRESULT: 0x80070057 is found through its
        // own row, not through row 87, though the text is the same.
        if (t.code == code) return t.text;
    }
    // Null marks an unknown number, so the caller has to check before using the text.
    return nullptr;
}

} // namespace platform
