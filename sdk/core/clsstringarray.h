// ClsStringArray: an ordered list of texts as a public object. Strings follow the array's flags
// (trimmed or not, CR LF or LF line ends) when they are added and again when they are read; with
// the unique flag a text seen before is not added twice. appendRaw switches the array to raw mode
// for good: from then on strings are kept exactly as given.
#pragma once

#include <cstdint>

#include "sdk/core/clsbase.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/keyedcollections.h"

namespace sarvik {

class StringSeen;

class ClsStringArray : public StringConsumer, public ClsBase {
public:
    static ClsStringArray *createNewObject(); // null when memory is exhausted
    ~ClsStringArray() override;

    int get_Count();
    const char *getStringAt(int index); // the stored UTF-8 text; null when out of range
    StringBuffer *sbAt(int index);      // the stored buffer; null when out of range
    bool GetString(int index, XString &out);
    bool getStringInto(int index, XString &out);

    bool appendBytes(const void *bytes, uint32_t length);
    bool appendSbArray(const ExtPtrArraySb &strings); // always true
    bool appendRaw(const StringBuffer &sb);

    // One string a line (CR removed, a final line end ignored).
    bool loadFromText(const StringBuffer &text, LogBase &log);
    // Text in the ANSI code page.
    bool loadFromAnsiSb(const StringBuffer &text, LogBase &log);
    // A file with a byte-order mark is read in its Unicode form, any other as ANSI text.
    bool loadFromFile(const char *utf8Path, LogBase &log);

    void removeAll();
    bool Clear();

    bool get_Unique();
    void put_Unique(bool on);
    bool get_Trim();
    void put_Trim(bool on);
    bool get_Crlf();
    void put_Crlf(bool on);

    // The strings joined by the line end of the CRLF flag, trimmed at both ends.
    bool getAsString(XString &out) override;

private:
    ClsStringArray();

    // The caller holds the lock.
    bool addSb(int position, StringBuffer *sb); // takes over sb
    bool ensureSeen(uint32_t buckets);
    void normalizeString(StringBuffer &sb) const;
    void normalizeAll();

    bool m_raw;
    bool m_unique;
    bool m_trim;
    bool m_crlf;
    ExtPtrArraySb m_strings;
    StringSeen *m_seen;
};

} // namespace sarvik
