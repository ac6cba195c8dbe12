// Charset names and code pages: the charset object, name-to-code-page lookup over every usual
// spelling of a name, and the canonical name of a code page. Code pages are the Windows numbers
// (1252, 28591, 65001...); 1 to 99 are transfer-encoding ids (encodingids.h) and 37 is the one
// code page below 100.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class _svCharset : public SarvikObject {
public:
    enum BomPreference : int32_t { kBomUnspecified = 0, kBomWrite = 1, kBomNever = 2 };

    _svCharset() : m_codePage(0), m_bomPreference(kBomUnspecified) {}

    void copyFrom(const _svCharset &other);
    const char *getName() const { return m_name.getString(); }
    int getCodePage() const { return m_codePage; }
    bool nameEquals(const char *s) const { return m_name.equals(s); }
    // Code page 0 and no name; the BOM preference stays.
    void clear();
    // The code page and its canonical name, or code page 0 when the number has no name.
    void setByCodePage(int codePage);
    // A charset name, optionally behind "bom-"/"bom:" (write a byte-order mark) or "no-bom-"/
    // "no-bom:" (never write one). Null or empty means "ansi"; "ansi" and "oem" (any case) are the
    // process code pages; "default" and "x-user-defined" clear the charset. False, code page 0,
    // for a name that is not known.
    bool setByName(const char *text);

    StringBuffer m_name;
    int32_t m_codePage;
    int32_t m_bomPreference;
};

// Empties out and writes the canonical name of a code page or encoding id; false (out empty) for
// a number without one.
bool codePageToCharsetName(int codePage, StringBuffer &out);

// Normalises the name in place (trimmed, lower case, '_' as '-', a "no-bom-"/"bom-" marker and
// quotes removed) and returns its code page or encoding id; 0 when unknown. Names shorter than 3
// characters, and "ansi", give the process ANSI code page.
int charsetNameToCodePage(StringBuffer &name);
bool isKnownCharsetName(StringBuffer &name);

} // namespace sarvik
