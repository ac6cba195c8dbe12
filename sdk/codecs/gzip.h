// gzip files (RFC 1952): members written with zlib's raw deflate and read with the SDK's inflater,
// in memory, as streams and in place in files.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class FileReplacement;
class LogBase;
class ProgressMonitor;
class UnixTime64;
class XString;
class _svDataSource;
class _svIoParams;
class _svOutput;

// Reads a member header through the source and leaves it at the first byte of the DEFLATE data.
// The header's length in bytes, 0 when it is not a valid gzip header or the source ends inside it.
[[nodiscard]] int32_t consumeGzipHeader(_svDataSource &src, uint32_t timeoutMs, _svIoParams &io, LogBase &log);

// Decompresses every member of the rest of the source, checking each trailer's CRC-32 and size.
// With maxOutput (0: no limit), output that would pass that many bytes in all is a failure, found
// as soon as it is decoded: callers reading from the network set it.
[[nodiscard]] bool unGzipSource(_svDataSource &src, _svOutput &out, _svIoParams &io, LogBase &log, uint32_t timeoutMs,
                                uint64_t maxOutput = 0);
// The output is cleared first, and released again when decompression fails.
[[nodiscard]] bool unGzipData(const DataBuffer &in, DataBuffer &out, LogBase &log, ProgressMonitor *pm,
                              uint64_t maxOutput = 0);
// Replaces the gzip data that starts at startIndex in the file with its decompressed form; the
// bytes before startIndex stay. The file changes only when decompression succeeded, within
// maxOutput decompressed bytes (0: no limit).
[[nodiscard]] bool inPlaceUnGzipFile(const char *utf8Path, int64_t startIndex, uint64_t maxOutput, LogBase &log,
                                     ProgressMonitor *pm);
// The content written so far into a replacement (a download's body), when it is gzip data,
// replaced in that same replacement by its decompressed form within maxOutput bytes (0: no limit);
// other content stays as it was written, and so does what went straight to a FIFO or a device.
[[nodiscard]] bool unGzipReplacement(FileReplacement &file, uint64_t maxOutput, LogBase &log, ProgressMonitor *pm);

// Appends a member header: FEXTRA, FNAME and FCOMMENT when given, MTIME when asked for.
[[nodiscard]] bool writeGzipHeader(DataBuffer &out, XString &name, bool includeTime, const UnixTime64 &time,
                                   const DataBuffer &extra, XString &comment, LogBase &log);
[[nodiscard]] bool gzipSource(_svDataSource &src, int level, _svOutput &out, XString &name, bool includeTime,
                              const UnixTime64 &time, const DataBuffer &extra, XString &comment, _svIoParams &io,
                              LogBase &log);
// Raw DEFLATE of the whole source, with the CRC-32 and size of what was read.
[[nodiscard]] bool deflateSourceWithCrc(_svDataSource &src, int level, _svOutput &out, uint32_t *crc, int64_t *size,
                                        _svIoParams &io, LogBase &log);
// Appends one member holding the input, without name, comment or time.
[[nodiscard]] bool gzipData(const DataBuffer &in, int level, DataBuffer &out, LogBase &log, ProgressMonitor *pm);

} // namespace sarvik
