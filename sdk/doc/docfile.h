// Whole-file reading for the document objects' loaders.
#pragma once

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace sarvik {

// Replaces out with the file's bytes; false, with the file layer's log lines, when it cannot be
// read or is 4 GB or larger.
bool readDocumentFile(const char *path, DataBuffer &out, LogBase &log);

} // namespace sarvik
