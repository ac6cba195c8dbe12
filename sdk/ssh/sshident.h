// The identification lines of RFC 4253 section 4.2 as the client reads them: text lines a server
// may send first, then "SSH-protoversion-softwareversion". The identification is at most 255 bytes
// with its CR LF and holds no NUL; at most 1,024 lines and 64 KiB come before it, of which the
// first 16 are logged.
#pragma once

#include <cstdint>

#include "sdk/core/stringbuffer.h"

namespace sarvik {

class DataBuffer;
class LogBase;

class SshIdentReader {
public:
    enum Result { kNeedMore, kFound, kFtpServer, kRefused };
    static const uint32_t kMaxIdentLength = 255;
    static const uint32_t kMaxLinesBefore = 1024;
    static const uint32_t kMaxBytesBefore = 65536;
    static const uint32_t kMaxLinesLogged = 16;

    // One line as received, up to and including its LF. kFound sets ident (without CR LF); an FTP
    // greeting sets it to the line.
    Result takeLine(const DataBuffer &line, StringBuffer &ident, LogBase &log);

private:
    uint32_t m_lines = 0;
    uint32_t m_bytes = 0;
};

} // namespace sarvik
