// XString: setting and appending bytes of a code page or a named charset.
#include "platform/os/codepage.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// A charset argument: null means UTF-8, surrounding whitespace does not count, and nothing left
// means UTF-8 too.
[[nodiscard]] bool charsetArgument(const char *charset, bool dropQuotes, StringBuffer &name) {
    if (!name.setString(charset ? charset : "utf-8")) return false;
    // Quotes go before whitespace, so a name quoted with padding inside, such as " utf-8 " in its
    // quotes, still trims down to utf-8.
    if (dropQuotes) name.removeCharOccurrences('"');
    name.trimWhitespace();
    return !name.isEmpty() || name.setString("utf-8");
}

// Bytes of a named charset as UTF-8, with the converter's temporaries wiped when either side is secret.
bool charsetToUtf8(const StringBuffer &name, const DataBuffer &bytes, bool secure, DataBuffer &utf8) {
    // The output is marked secret when either the string or the source bytes are, and before the
    // conversion starts, so the decoded text and the converter's temporaries get the same
    // treatment.
    utf8.setSecure(secure || bytes.isSecure());
    EncodingConvert conv;
    conv.setSecure(utf8.isSecure());
    LogNull log;
    return conv.convertFromCharset(name, kCodePageUtf8, bytes.getData(), bytes.getSize(), utf8, log);
}

} // namespace

bool XString::setFromCodePageDb(int codePage, const DataBuffer &bytes, LogBase *log) {
    if (codePage == kCodePageUtf8) {
        const int detected = bytes.detectEncoding();
        // No other encoding was recognised, so the bytes become the UTF-8 form directly and the
        // converter is not involved. Any other positive result replaces the caller's 65001 as the
        // source code page below.
        if (detected <= 0 || detected == kCodePageUtf8)
            return setFromUtf8N(reinterpret_cast<const char *>(bytes.getData()), bytes.getSize());
        codePage = detected;
    }
    DataBuffer utf8;
    utf8.setSecure(m_secure);
    EncodingConvert conv;
    conv.setSecure(m_secure);
    LogNull nullLog;
    const bool ok =
        conv.EncConvert(codePage, kCodePageUtf8, bytes.getData(), bytes.getSize(), utf8, log ? *log : nullLog);
    // The value is replaced whatever the verdict: after a failed conversion it holds as much as
    // the converter produced, and the old text is gone. A caller that gets false must not expect
    // the earlier value.
    takeUtf8Db(utf8);
    return ok;
}

bool XString::setFromCharsetDb(const char *charset, const DataBuffer &bytes, LogBase *log) {
    _svCharset cs;
    cs.setByName(charset);
    const int codePage = cs.getCodePage();
    // Code page 0 is how a name that was not recognised shows up here; it is swapped for the
    // process ANSI page before the shared path runs.
    return setFromCodePageDb(codePage ? codePage : platform::getAnsiCodePage(), bytes, log);
}

bool XString::takeFromCharsetDb(DataBuffer &bytes, const char *charset) {
    if (bytes.isEmpty()) return true;
    StringBuffer name;
    if (!charsetArgument(charset, false, name)) return false;
    if (name.equals("utf-8")) return takeUtf8Db(bytes);
    if (name.equals("ansi")) return takeAnsiDb(bytes);
    DataBuffer utf8;
    const bool ok = charsetToUtf8(name, bytes, m_secure, utf8);
    // The source is emptied even when the conversion failed, so the caller finds it empty as it
    // would after the two adopting branches above.
    bytes.clear();
    // The take stands before ok in the condition so that it runs even after a failed conversion;
    // with the operands swapped, partly converted text would be dropped and the old value kept.
    return takeUtf8Db(utf8) && ok;
}

bool XString::appendFromCharsetDb(const DataBuffer &bytes, const char *charset) {
    if (bytes.isEmpty()) return true;
    StringBuffer name;
    if (!charsetArgument(charset, true, name)) return false;
    const char *text = reinterpret_cast<const char *>(bytes.getData());
    if (name.equalsIgnoreCase("utf-8")) return appendUtf8N(text, bytes.getSize());
    if (name.equals("ansi")) return appendAnsiN(text, bytes.getSize());
    DataBuffer utf8;
    const bool ok = charsetToUtf8(name, bytes, m_secure, utf8);
    // As in takeFromCharsetDb, the text operation comes first, so what was converted is appended
    // even when the result is false.
    return appendUtf8N(reinterpret_cast<const char *>(utf8.getData()), utf8.getSize()) && ok;
}

} // namespace sarvik
