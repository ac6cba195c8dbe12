/*
 * Reads a whole file into a buffer, checking first that its size fits the 32-bit count passed to
 * readAt.
 */
#include "sdk/doc/docfile.h"

#include "sdk/core/files.h"

namespace sarvik {

bool readDocumentFile(const char *path, DataBuffer &out, LogBase &log) {
    out.clear();
    bool ok = false;
    uint64_t size = fileSize64(path, &log, &ok);
    if (!ok) return false;
    if (size >= 0xFFFFFFFFu) {
        log.logError("File is too large to load.");
        log.logDataInt64("fileSize", static_cast<int64_t>(size));
        return false;
    }
    FileAccess file;
    // An empty file only has to open.
    return file.open(path, false, &log) && (size == 0 || file.readAt(0, static_cast<uint32_t>(size), out, log));
}

} // namespace sarvik
