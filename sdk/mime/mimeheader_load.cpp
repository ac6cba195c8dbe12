// Reading raw header text (RFC 5322 section 2.2): the end of the block despite damaged line ends,
// the code page of 8-bit header text that declares none, unfolding, one field per logical line.
#include <cstring>

#include "platform/os/codepage.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/unicode.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/mime/contenttype.h"
#include "sdk/mime/mimeheader.h"

namespace sarvik {

namespace {

// CR LF to LF, then every CR or LF to CR LF.
void normalizeLineEnds(StringBuffer &s) {
    // This has to come first: otherwise the CR and the LF of one line end would each become a CRLF
    // and leave a blank line. "a\r\nb\rc" goes through "a\nb\rc" and "a\nb\nc" to "a\r\nb\r\nc".
    s.replaceAllOccurrences("\r\n", "\n");
    s.replaceChar('\r', '\n');
    s.replaceAllOccurrences("\n", "\r\n");
}

// A trial conversion: the output is thrown away and just the verdict counts. LogNull keeps the
// expected failures of wrong guesses out of the caller's log.
bool convertsFrom(const StringBuffer &s, int codePage) {
    DataBuffer out;
    EncodingConvert conv;
    LogNull quiet;
    return conv.EncConvert(codePage, kCodePageUtf8, reinterpret_cast<const uint8_t *>(s.getString()), s.getSize(), out,
                           quiet);
}

bool mentions(const char *text, const char *name) {
    return strStrNoCase(text, name) != nullptr;
}

// The digit after the first occurrence of prefix, when it lies in [low, high]; -1 otherwise.
int digitAfter(const StringBuffer &s, const char *prefix, int low, int high) {
    const char *p = strStrNoCase(s.getString(), prefix);
    if (!p) return -1;
    // If the prefix ends the text, this reads the terminating zero, which fails the range test
    // below.
    const char d = p[std::strlen(prefix)];
    if (d < '0' + low || d > '0' + high) return -1;
    return d - '0';
}

bool hasUtf8LeadPair(const StringBuffer &s) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.getString());
    // Bytes C3 A9, an e with acute accent in UTF-8, are such a pair. Writing the bound as i + 1
    // keeps an empty text from wrapping the unsigned size below zero.
    for (uint32_t i = 0; i + 1 < s.getSize(); ++i)
        if ((p[i] == 0xC2 || p[i] == 0xC3) && p[i + 1] >= 0x80) return true;
    return false;
}

bool isValidUtf8Sb(const StringBuffer &s) {
    return isValidUtf8(reinterpret_cast<const uint8_t *>(s.getString()), s.getSize(), 0);
}

// Step 1 of the detection: a windows-125x, iso-8859-x or koi8 name in the block itself.
int namedInBlock(const StringBuffer &block, LogBase &log) {
    const bool verbose = log.isVerbose();
    // For "windows-1251" the digit is 1, giving 1250 + 1 = 1251; in the same way "iso-8859-2"
    // gives 28590 + 2 = 28592. The result is a candidate only, and detectCodePage tries it on the
    // block before accepting it.
    int d = digitAfter(block, "windows-125", 0, 8);
    if (d >= 0) {
        if (verbose) log.logInfo("Detecting windows-125* code page.");
        return 1250 + d;
    }
    d = digitAfter(block, "iso-8859-", 1, 8);
    if (d >= 0) {
        if (verbose) log.logInfo("Detecting iso-8859-* code page.");
        return 28590 + d;
    }
    if (mentions(block.getString(), "koi8-r")) return 20866;
    if (mentions(block.getString(), "koi8-u")) return 21866;
    return 0;
}

// Step 2: charset names anywhere in the given text, each tried in turn.
int namedInText(const StringBuffer &block, const char *text) {
    struct Named {
        const char *name;
        int codePage;
    };
    static const Named kNames[] = {
        {"GB2312", 936},      {"shift_jis", 932}, {"Windows-31J", 932}, {"ks_c_5601-1987", 949},
        {"windows-874", 874}, {"big5", 950},      {"gbk", 936},         {"euc-kr", 51949}};
    // A name has to be mentioned and its page has to convert the block, so a stray mention of an
    // unsuitable charset is passed over. Table order decides when several names qualify.
    for (const Named &n : kNames)
        if (mentions(text, n.name) && convertsFrom(block, n.codePage)) return n.codePage;
    char name[16];
    if (mentions(text, "iso-8859-")) {
        // Starts at 2, so iso-8859-1 is not tried from a mention here; ansiOrCommonPage tries
        // 28591 later.
        for (int d = 2; d <= 9; ++d) {
            std::memcpy(name, "iso-8859-", 9);
            name[9] = static_cast<char>('0' + d);
            name[10] = 0;
            if (mentions(text, name) && convertsFrom(block, 28590 + d)) return 28590 + d;
        }
    }
    if (mentions(text, "windows-125")) {
        // The name is rebuilt for each digit; its 11 letters, the digit and the closing zero take
        // 13 of the 16 bytes.
        for (int d = 0; d <= 7; ++d) {
            std::memcpy(name, "windows-125", 11);
            name[11] = static_cast<char>('0' + d);
            name[12] = 0;
            if (mentions(text, name) && convertsFrom(block, 1250 + d)) return 1250 + d;
        }
    }
    if (mentions(text, "koi8-")) {
        if (mentions(text, "koi8-r") && convertsFrom(block, 20866)) return 20866;
        if (mentions(text, "koi8-u") && convertsFrom(block, 21866)) return 21866;
    }
    return 0;
}

// Step 5: the ANSI code page unless its improbable bytes say the text is UTF-8.
int ansiOrCommonPage(const StringBuffer &block, LogBase &log) {
    const bool verbose = log.isVerbose();
    const int ansi = platform::getAnsiCodePage();
    if (verbose) log.logInfo("No code page detected yet, check to see if header is valid ANSI...");
    if (convertsFrom(block, ansi)) {
        if (verbose) log.logInfo("All of the bytes are valid ANSI chars.");
        uint32_t high = 0, improbable = 0;
        block.countImprobableAnsi(high, improbable);
        if (verbose) {
            log.logDataUint("num_8bit_chars", high);
            log.logDataUint("num_improbable_ansi", improbable);
        }
        // The fewer 8-bit bytes there are, the fewer improbable ones tip the choice. With 3 high
        // bytes one is enough, with 10 it takes three, and with 40 three still mean ANSI while
        // four mean UTF-8.
        if ((high <= 3 && improbable >= 1) || (high <= 10 && improbable >= 3) || improbable >= 4) {
            if (verbose) log.logInfo("Using utf-8 because of improbable ANSI bytes...");
            return kCodePageUtf8;
        }
        return ansi;
    }
    if (verbose) log.logInfo("Not ANSI, checking some common code pages...");
    // These are tried in order, so 28592 gets its turn only when 28591 fails. A result of 0 leaves
    // the page undecided, and addParsedField then converts from the ANSI page.
    if (convertsFrom(block, 28591)) return 28591;
    if (convertsFrom(block, 28592)) return 28592;
    return 0;
}

// Calls each(line, length) for every line of the block, in place: a line ends at CR LF, at a lone CR
// or at a lone LF, and the text after the last line end is a line too, empty or not; an empty
// block has none. Stops at the first false.
template <class Each> bool forEachLine(const StringBuffer &block, Each each) {
    // The callback gets pointers into block without a terminating zero, so it must go by the
    // length and must not change the block.
    const char *p = block.getString();
    const char *end = p + block.getSize();
    if (p == end) return true;
    const char *start = p;
    for (; p < end; ++p) {
        if (*p != '\r' && *p != '\n') continue;
        // The length is taken before p steps over the LF of a CRLF pair, so the line excludes its
        // line end and the pair does not count as two.
        if (!each(start, static_cast<size_t>(p - start))) return false;
        if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
        start = p + 1;
    }
    return each(start, static_cast<size_t>(end - start));
}

} // namespace

// Works from the strongest evidence to the weakest, and a later step runs only while cp is still
// 0. For 8-bit text without encoded words the order is the known page, valid UTF-8, a name in the
// block, a name in the whole text, the caller's clue, a typical UTF-8 byte pair, and last the ANSI
// or common pages. The block itself may be rewritten, so no pointers into it may be held across
// the call. False means that memory ran out, not that no page was found.
bool MimeHeader::detectCodePage(StringBuffer &block, const char *wholeText, int knownCodePage,
                                const StringBuffer &charsetClue, int &codePage, LogBase &log) {
    const bool verbose = log.isVerbose();
    int cp = 0;
    // These markers belong to encoded words such as "=?utf-8?Q?...?=", which name their own
    // charset.
    const bool hasWords =
        block.contains("?Q?") || block.contains("?q?") || block.contains("?B?") || block.contains("?b?");
    if (!hasWords) {
        if (block.is7bit(0)) {
            if (verbose) log.logInfo("Header is entirely 7-bit with no Q or B encodings");
        } else {
            if (verbose) log.logInfo("Header contains 8bit chars");
            const bool validUtf8 = isValidUtf8Sb(block);
            if (verbose) log.logDataBool("bValidUtf8", validUtf8);
            // The caller's page is taken without a trial conversion, and even when the text is
            // valid UTF-8.
            if (knownCodePage > 0) {
                cp = knownCodePage;
            } else if (validUtf8) {
                cp = kCodePageUtf8;
            } else {
                const int named = namedInBlock(block, log);
                // A page named in the block that cannot convert it is dropped, and the search goes
                // on with the whole text.
                if (named && convertsFrom(block, named)) cp = named;
                if (!cp) cp = namedInText(block, wholeText);
                if (!cp && !charsetClue.isEmpty()) {
                    StringBuffer clue;
                    if (!clue.setSb(charsetClue)) return false;
                    const int clueCp = charsetNameToCodePage(clue);
                    if (verbose) log.logDataSb("usingCharsetClue", charsetClue);
                    if (clueCp && convertsFrom(block, clueCp)) cp = clueCp;
                }
                // Reached when the block as a whole is not valid UTF-8, so this catches UTF-8 text
                // that is damaged or mixed with other bytes.
                if (!cp && hasUtf8LeadPair(block)) {
                    if (verbose) log.logInfo("Probably utf-8");
                    cp = kCodePageUtf8;
                }
                if (!cp) cp = ansiOrCommonPage(block, log);
            }
        }
    } else {
        if (verbose) log.logInfo("Header contains Q/B-encodings.");
        // In "=?iso-8859-2?Q?..." the charset is the 10 characters between "=?" and the next '?'.
        // Just the first "=?" in the block is looked at.
        const char *open = block.findSubstr("=?");
        const char *q = open ? std::strchr(open + 2, '?') : nullptr;
        if (!open) {
            if (verbose) log.logInfo("Did not find =? for Q-encoding");
        } else if (!q) {
            if (verbose) log.logInfo("Did not find ?Q? for Q-encoding");
        } else {
            StringBuffer charset;
            if (!charset.appendN(open + 2, static_cast<size_t>(q - open - 2))) return false;
            if (verbose) log.logDataSb("QBEncodingCharset", charset);
            cp = charsetNameToCodePage(charset);
        }
        if (!block.is7bit(0)) {
            if (verbose) log.logInfo("Header also contains 8bit chars.");
            // Raw bytes that form valid UTF-8 outweigh the charset of the encoded word; otherwise
            // that charset is used for the raw bytes too.
            if (isValidUtf8Sb(block)) cp = kCodePageUtf8;
        }
    }
    // Raw ISO-2022-JP in a header that says nothing: read as such, then held in UTF-8.
    if (((!hasWords && block.is7bit(0)) || cp == 50220) && (block.contains("\x1b$B") || block.contains("\x1b(B"))) {
        // ISO-2022-JP switches character sets with escape sequences made of 7-bit bytes, so the
        // 8-bit tests above cannot notice it.
        DataBuffer utf8;
        EncodingConvert conv;
        LogNull quiet;
        conv.EncConvert(50222, kCodePageUtf8, reinterpret_cast<const uint8_t *>(block.getString()), block.getSize(),
                        utf8, quiet);
        block.clear();
        if (!block.appendN(utf8.getData(), utf8.getSize())) return false;
        // The block now holds UTF-8, and this page tells addParsedField not to convert it a second
        // time.
        cp = kCodePageUtf8;
        if (verbose) log.logInfo("Detected raw iso-2022-jp in header.");
    }
    if (verbose) log.logDataLong("FinalCodePageDecision", cp);
    codePage = cp;
    return true;
}

bool MimeHeader::addParsedField(StringBuffer &fieldText, int codePage, LogBase &log) {
    // Pure 7-bit text and text already in UTF-8 skip the conversion.
    if (!fieldText.is7bit(0) && codePage != kCodePageUtf8) {
        // A byte order mark shows that the field is UTF-8 whatever page was chosen for the block,
        // so the marks are removed and the other bytes are kept as they are.
        if (fieldText.contains("\xEF\xBB\xBF")) {
            if (log.isVerbose()) log.logInfo("Detected utf-8 BOM in header field.");
            fieldText.replaceAllOccurrences("\xEF\xBB\xBF", "");
        } else {
            DataBuffer utf8;
            EncodingConvert conv;
            LogNull quiet;
            conv.EncConvert(codePage ? codePage : platform::getAnsiCodePage(), kCodePageUtf8,
                            reinterpret_cast<const uint8_t *>(fieldText.getString()), fieldText.getSize(), utf8, quiet);
            fieldText.clear();
            if (!fieldText.appendN(utf8.getData(), utf8.getSize())) return false;
        }
    }
    MimeField *f = MimeField::createNewObject();
    if (!f) {
        log.logError("Out of memory allocating MimeField.");
        return false;
    }
    // A line without a colon, or whose name holds a control byte, is no field.
    if (!f->mfSetContentsSb(fieldText, m_control, log) || !isValidHeaderName(f->m_mfName.getString())) {
        delete f;
        // True, so that one malformed line is skipped and reading goes on; false is kept for
        // failures that have to end the load.
        return true;
    }
    if (f->mfNameEquals("Content-Type")) {
        // Replacing rather than appending leaves one Content-Type: a later one overwrites the
        // value in the first one's place, and a blank one removes it. The header takes a copy of
        // the text, so f is still deleted here.
        bool ok = replaceWithField(*f, log);
        if (ok && m_control.m_charset && m_control.m_contentType)
            ok = m_control.m_contentType->loadFromHeaderValue(f->m_value.getString(), *m_control.m_charset, log);
        delete f;
        return ok;
    }
    // Other fields are appended even when the name is already there, so repeated fields keep their
    // number and order.
    return appendMimeField(f);
}

bool MimeHeader::loadMimeHeaderText(const char *text, const char *endMarker, int knownCodePage,
                                    const StringBuffer &charsetClue, LogBase &log) {
    LogContextExitor ctx(log, "loadMimeHeaderText");
    clear();
    if (!text) return true;
    // A header read in part would pass for the whole, so a failure leaves it empty.
    auto fail = [&] {
        log.logError("Out of memory reading the MIME header.");
        clear();
        return false;
    };
    const bool verbose = log.isVerbose();
    if (verbose) {
        log.logDataLong("alreadyKnownCodePage", knownCodePage);
        log.logDataSb("charsetClue", charsetClue);
    }
    const char *marker = (endMarker && *endMarker) ? endMarker : "\r\n\r\n";
    StringBuffer block;
    const char *found = std::strstr(text, marker);
    if (found) {
        if (!block.appendN(text, static_cast<size_t>(found - text))) return fail();
        // Applies when the marker was found but the text before it has no CRLF, as in "A: 1\nB:
        // 2\r\n\r\n". A block that mixes line ends is left alone, since forEachLine accepts a lone
        // CR or LF too.
        if (!block.isEmpty() && !block.contains("\r\n")) {
            if (verbose) log.logInfo("No CRLF's found in header.  Converting line endings to CRLF.");
            normalizeLineEnds(block);
        }
    } else {
        struct Alt {
            const char *bytes;
            const char *info;
        };
        static const Alt kAlts[] = {{"\n\r\n", "Found LFCRLF to terminate MIME header, but not CRLFCRLF."},
                                    {"\r\n\r", "Found CRLFCR to terminate MIME header, but not CRLFCRLF."},
                                    {"\n\n", "Found LFLF to terminate MIME header, but not CRLFCRLF."}};
        const char *lflf = std::strstr(text, "\n\n");
        const char *end = nullptr;
        // The first ending in table order that occurs is taken, even if another one stands earlier
        // in the text.
        for (const Alt &a : kAlts) {
            end = std::strstr(text, a.bytes);
            if (!end) continue;
            if (verbose) log.logInfo(a.info);
            // An earlier LFLF still wins. In "A: 1\n\nbody\n\r\n" the table finds LFCRLF after the
            // body, but the header ends at offset 4, where the LFLF stands.
            if (lflf && lflf < end) end = lflf;
            break;
        }
        if (end) {
            if (!block.appendN(text, static_cast<size_t>(end - text))) return fail();
        } else {
            if (verbose) log.logInfo("No end-of-header double CRLF found.");
            if (!block.append(text)) return fail();
        }
        normalizeLineEnds(block);
        // Bare CR line ends turn into a blank line only now: the header ends there too.
        const char *blank = block.findSubstr("\r\n\r\n");
        // "A: 1\r\rbody" has become "A: 1\r\n\r\nbody" by now, 12 bytes with the blank line at 4,
        // so 8 bytes are cut and "A: 1" remains.
        if (blank) block.shorten(block.getSize() - static_cast<uint32_t>(blank - block.getString()));
    }
    int cp = 0;
    // Detection gets the whole text as well as the block, so a charset named in the body can
    // settle the header's page. It must run before the lines are walked because it may replace the
    // block's content.
    if (!detectCodePage(block, text, knownCodePage, charsetClue, cp, log)) return fail();
    m_codePage = cp;

    // Holds one logical line. A field is known to be complete only when the next line turns out
    // not to continue it, so parsing runs one line behind.
    StringBuffer gathering;
    bool haveField = false;
    const bool walked = forEachLine(block, [&](const char *line, size_t n) {
        // Skips the separator line of mailbox files. A real "From:" field is not caught, since its
        // fifth byte is a colon and not a blank.
        if (n >= 5 && std::memcmp(line, "From ", 5) == 0) return true;
        // A continuation keeps its leading blank, so "Subject: a" followed by " b" gathers as
        // "Subject: a b". One that comes before the first field is dropped.
        if (n > 0 && (*line == ' ' || *line == '\t')) return !haveField || gathering.appendN(line, n);
        if (haveField && !addParsedField(gathering, cp, log)) return false;
        gathering.clear();
        haveField = true;
        return gathering.appendN(line, n);
    });
    // No line follows the last field to trigger its parsing, so it is added here.
    if (!walked || (haveField && !addParsedField(gathering, cp, log))) return fail();
    return true;
}

} // namespace sarvik
