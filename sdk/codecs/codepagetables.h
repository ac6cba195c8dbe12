// Loading code-page tables from their blobs, and the process-wide cache that builds each table on
// first use and keeps it until the process ends.
#pragma once

#include <cstdint>

#include "sdk/codecs/hashconvert.h"

namespace sarvik {

class DataBuffer;
class LogBase;

// Unpacks a decoded packed blob (magic E1 A7 94 B3, the unpacked length, a bzip2 stream) into out.
// A blob of 8 bytes or fewer, or one announcing length 0, gives an empty table and true; a wrong
// magic gives false and leaves out untouched; otherwise the result is the decompressor's.
bool unpackTableBlob(const uint8_t *blob, uint32_t n, DataBuffer &out);

// Loads a blob text into a table that init() made usable: a full table ('u') in the given direction,
// or a delta ('d') onto a from-Unicode table. An undecodable or unusable blob loads nothing. Loading
// writes no log lines.
void loadCodePageTable(const char *blobText, HashConvert &table, bool fromUnicode, LogBase &log);

// Build the tables of a code page on first use. True when the table exists afterwards or the code
// page has none; false only when memory runs out before a table object exists.
bool ensureFromUnicodeTable(int codePage, LogBase &log);
bool ensureToUnicodeTable(int codePage, LogBase &log);

// The published tables (call the ensure operation first); null when the code page has none.
const HashConvert *fromUnicodeTable(int codePage);
const UnicodeLookup *toUnicodeLookup(int codePage);
// The to-Unicode table of a double-byte code page; null for any other page.
const HashConvert *toUnicodeHashTable(int codePage);

} // namespace sarvik
