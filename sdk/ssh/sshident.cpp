/*
 * Sorts the lines an SSH server sends at the start of a connection into text to skip, an
 * identification, an FTP greeting or a reason to refuse. The caller passes one line at a time for
 * as long as the result is kNeedMore. Between calls the reader keeps just the count and total size
 * of the skipped lines, which bound both the logging and the wait.
 */
#include "sdk/ssh/sshident.h"

#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

bool startsWith(const DataBuffer &line, const char *prefix) {
    const size_t n = std::strlen(prefix);
    return line.getSize() >= n && std::memcmp(line.getData(), prefix, n) == 0;
}

void logLine(const DataBuffer &line, LogBase &log) {
    XString shown;
    const uint32_t cut = sshEscapeForLog(line, shown, 76);
    log.logDataX("initialDataFromSshServer", shown);
    sshLogCutText(cut, log);
}

} // namespace

SshIdentReader::Result SshIdentReader::takeLine(const DataBuffer &line, StringBuffer &ident, LogBase &log) {
    // Only skipped lines fall under the log limit, so an identification or FTP greeting is logged
    // even after hundreds of other lines.
    const bool other = !startsWith(line, "SSH-") && !startsWith(line, "530 ") && !startsWith(line, "220 ");
    if (!other || m_lines < kMaxLinesLogged)
        logLine(line, log);
    else if (m_lines == kMaxLinesLogged)
        log.logInfo("Further lines before the identification are not logged.");
    if (startsWith(line, "530 ") || startsWith(line, "220 ")) {
        log.logError("It appears you are trying to connect to an FTP server and not an SSH/SFTP server.");
        log.logError("FTP servers communicate via TLS and the FTP protocol, whereas SSH/SFTP servers communicate via "
                     "SSH using the Secure File Transfer over SSH protocol");
        log.logError("You should instead use Sarvik.Lorvane for FTP servers.");
        ident.clear();
        (void)ident.appendN(reinterpret_cast<const char *>(line.getData()), line.getSize());
        return kFtpServer;
    }
    if (startsWith(line, "SSH-")) {
        // The line still has its CR LF here, so the 255 bytes include it.
        if (line.getSize() > kMaxIdentLength || std::memchr(line.getData(), 0, line.getSize())) {
            log.logError("The server's identification is longer than 255 bytes or holds a NUL.");
            return kRefused;
        }
        ident.clear();
        if (!ident.appendN(reinterpret_cast<const char *>(line.getData()), line.getSize())) return kRefused;
        ident.trimTrailingCRLFs();
        return kFound;
    }
    ++m_lines;
    m_bytes += line.getSize();
    // Exactly 1,024 lines or 65,536 bytes still pass; one more line or byte refuses the server.
    if (m_lines > kMaxLinesBefore || m_bytes > kMaxBytesBefore) {
        log.logError("Too many lines before the server's identification.");
        return kRefused;
    }
    return kNeedMore;
}

} // namespace sarvik
