// One mailbox (display name and address) and the address lists of RFC 5322 section 3.4 fields:
// splitting list text into mailboxes, reading a single mailbox with awkward display names, and
// writing a list back as header text with quoted or RFC 2047 encoded names, folded between
// entries.
#pragma once

#include <cstdint>

#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/xstring.h"

namespace sarvik {

class LogBase;
class StringBuffer;
class TreeNode;

// True when the text holds a byte below 0x20 or 0x7F: such an address is refused everywhere it
// could reach an SMTP command or a header.
bool hasControlByte(const char *text);

class _svEmailAddress : public SarvikObject {
public:
    static constexpr int kMaxDepth = 32;

    _svEmailAddress() = default;
    ~_svEmailAddress() override = default;

    static _svEmailAddress *createNewObject();
    void clear();
    void copyFrom(const _svEmailAddress &other);
    // Replaces every occurrence of text in the address and in the name; true when either changed.
    bool replaceInAddress(const char *text, const char *replacement);

    // Appends one new object per address of the UTF-8 list text. False above depth 32, for null
    // text or when memory runs out (what was appended stays).
    static bool parseEmailAddressList(const char *text, ExtPtrArray &out, int depth, LogBase &log);
    // Fills this object from the first address of the text; false when there is none.
    bool loadSingleEmailAddr(const char *text, int depth, LogBase &log);
    // Appends the list as header text (code page 0 means utf-8): names quoted or written as one
    // encoded word each (Q or B), entries folded onto new lines past 68 characters. False when memory
    // runs out (out then holds part of the list).
    static bool emitAsMimeField(const ExtPtrArray &list, int codePage, bool quoteSpecials, bool encodeNames,
                                bool qEncode, StringBuffer &out, LogBase &log);
    bool emitSingleAsMimeField(int codePage, bool quoteSpecials, bool encodeNames, bool qEncode, StringBuffer &out,
                               LogBase &log);
    // Appends an "address" element holding "addr" and "name".
    bool toXml(TreeNode &parent, LogBase &log);
    static void copyAddressesToSbArray(const ExtPtrArray &list, ExtPtrArraySb &out);

    XString m_name;
    XString m_addr;

private:
    // One entry of emitAsMimeField.
    [[nodiscard]] bool buildEntry(int codePage, bool quoteSpecials, bool encodeNames, bool qEncode, StringBuffer &entry,
                                  LogBase &log);
};

} // namespace sarvik
