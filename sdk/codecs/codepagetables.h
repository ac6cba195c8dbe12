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

// Tables for converting a single-byte page straight to and from UTF-8, made from the page's own
// tables on first use and kept like them. Null for a page that has none (or when memory runs out).
struct SingleByteToUtf8 {
    uint8_t form[256][4]; // the byte's UTF-8 form
    uint8_t length[256];  // its length; 0 for the zero byte (U+0000 is dropped), kNoUnit without a unit
    bool asciiIdentity;   // bytes 0x01-0x7F are their own UTF-8 form
    static constexpr uint8_t kNoUnit = 0xFF;
};
struct Utf8ToSingleByte {
    uint16_t byteOf[0x800];         // the byte of each unit below U+0800, kNoByte when none
    const HashConvert *fromUnicode; // for the units above
    static constexpr uint16_t kNoByte = 0xFFFF;
};
const SingleByteToUtf8 *singleByteToUtf8Table(int codePage, LogBase &log);
const Utf8ToSingleByte *utf8ToSingleByteTable(int codePage, LogBase &log);

} // namespace sarvik
