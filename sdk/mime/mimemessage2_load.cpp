// Reading MIME text (RFC 2045, RFC 2046 section 5.1, RFC 5322 section 2.1): the end of a header in
// damaged text, multipart bodies whose delimiters are not where they belong, and single bodies
// decoded (Base64, quoted-printable, uuencode) and converted to UTF-8 from the charset they
// declare or the one they show. Nesting below kMaxNesting levels is kept unparsed.
#include <cstring>

#include "platform/os/codepage.h"
#include "sdk/codecs/base64.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/htmlcharset.h"
#include "sdk/codecs/uu.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"
#include "sdk/mime/mimemessage2.h"

namespace sarvik {

// The line-end repairs of one load may hold copies of at most a few times the text's size at once:
// a text crafted to need a repair at every level of its nesting gets no more. (MimeLoad holds one,
// so it is not file-local.)
class CopyBudget {
public:
    explicit CopyBudget(uint64_t bytes) : m_left(bytes) {}
    bool take(uint64_t bytes, LogBase &log) {
        if (bytes > m_left) {
            log.logError("Line-end repairs would copy more of this message than it may hold.");
            return false;
        }
        m_left -= bytes;
        return true;
    }
    void giveBack(uint64_t bytes) { m_left += bytes; }

private:
    uint64_t m_left;
};

namespace {

constexpr char kCrlfCrlf[] = "\r\n\r\n";
constexpr uint32_t kSevenBitProbe = 8192;
constexpr uint32_t kUtf8NameProbe = 8000;
constexpr uint32_t kZeroProbe = 1000;
constexpr uint64_t kMaxBuffer = 0xFFFFFFF0u;
constexpr uint32_t kSpareAllowed = 4096;
constexpr size_t kShortPattern = 5;
// The repaired copies one load may hold at once: this many times the text, and a little more.
constexpr uint64_t kRepairCopies = 4;
constexpr uint64_t kRepairSlack = 65536;

int64_t findIn(const char *text, uint64_t n, const char *pattern, size_t patternLength) {
    if (patternLength > kShortPattern) {
        const uint8_t *base = reinterpret_cast<const uint8_t *>(text);
        const uint8_t *p = DataBuffer::findBytesIn(base, static_cast<size_t>(n), pattern, patternLength);
        return p ? p - base : -1;
    }
    // Line-end patterns: memchr on their first byte is many times faster than memmem here.
    if (patternLength == 0 || n < patternLength) return patternLength == 0 ? 0 : -1;
    const char *end = text + n - patternLength + 1;
    for (const char *p = text; p < end; ++p) {
        p = static_cast<const char *>(std::memchr(p, pattern[0], static_cast<size_t>(end - p)));
        if (!p) return -1;
        if (std::memcmp(p, pattern, patternLength) == 0) return p - text;
    }
    return -1;
}

int64_t findIn(const char *text, uint64_t n, const char *pattern) {
    return findIn(text, n, pattern, std::strlen(pattern));
}

int64_t findIn(const DataBuffer &db, const char *pattern) {
    return findIn(reinterpret_cast<const char *>(db.getData()), db.getSize(), pattern);
}

// A repaired copy of a text, counted against the budget while it lives.
class RepairCopy {
public:
    RepairCopy(CopyBudget &budget, LogBase &log) : m_budget(budget), m_log(log) {}
    ~RepairCopy() { m_budget.giveBack(m_taken); }
    RepairCopy(const RepairCopy &) = delete;
    RepairCopy &operator=(const RepairCopy &) = delete;
    // Room for n bytes; false (nothing reserved) past the buffer limit or the budget, or when
    // memory runs out.
    bool reserve(uint64_t n) {
        bytes.clear();
        m_budget.giveBack(m_taken);
        m_taken = 0;
        if (n > kMaxBuffer || !m_budget.take(n, m_log)) return false;
        m_taken = n;
        return bytes.ensureCapacity(static_cast<size_t>(n)) || noMemory();
    }
    bool noMemory() {
        outOfMemory = true;
        return false;
    }
    DataBuffer bytes;
    // A copy refused for its size is a repair given up; memory running out fails the load.
    bool outOfMemory = false;

private:
    CopyBudget &m_budget;
    LogBase &m_log;
    uint64_t m_taken = 0;
};

// Every bare CR and bare LF becomes CR LF; false (out empty) when the copy may not be made.
bool copyWithCrlf(const char *text, uint32_t n, RepairCopy &copy) {
    DataBuffer &out = copy.bytes;
    uint64_t bare = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')
            ++i;
        else if (text[i] == '\r' || text[i] == '\n')
            ++bare;
    }
    if (!copy.reserve(n + bare)) return false;
    uint32_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (text[i] != '\r' && text[i] != '\n') continue;
        if (!out.append(text + start, i - start) || !out.append("\r\n", 2)) return copy.noMemory();
        start = i + 1;
    }
    return out.append(text + start, n - start) || copy.noMemory();
}

// Every CR, paired or not, becomes CR LF.
bool copyWithCrAsCrlf(const char *text, uint32_t n, RepairCopy &copy) {
    DataBuffer &out = copy.bytes;
    uint64_t crs = 0;
    for (uint32_t i = 0; i < n; ++i)
        crs += text[i] == '\r';
    if (!copy.reserve(n + crs)) return false;
    uint32_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (text[i] != '\r') continue;
        if (!out.append(text + start, i + 1 - start) || !out.appendByte('\n')) return copy.noMemory();
        start = i + 1;
    }
    return out.append(text + start, n - start) || copy.noMemory();
}

bool hasUtf8LeadPair(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i + 1 < n; ++i)
        if ((p[i] == 0xC2 || p[i] == 0xC3) && p[i + 1] >= 0x80) return true;
    return false;
}

bool hasZeroByte(const uint8_t *p, uint32_t n) {
    return n && std::memchr(p, 0, n) != nullptr;
}

// Where the header ends: its position (-1: not found), the terminator that stands there, and the
// rewritten copy of the text when its line ends had to be repaired first. clean tells that the
// text (or the copy) holds neither LF LF nor CR CR, so the parts cut from it need not look again.
struct HeaderEnd {
    HeaderEnd(CopyBudget &budget, LogBase &log) : copy(budget, log) {}
    int64_t end = -1;
    const char *terminator = kCrlfCrlf;
    RepairCopy copy;
    bool useCopy = false;
    bool clean = false;

    bool endInCopy() {
        end = findIn(copy.bytes, kCrlfCrlf);
        terminator = kCrlfCrlf;
        useCopy = end >= 0;
        return useCopy;
    }
    // The copy holds only CR LF line ends.
    bool endInCrlfCopy() { return clean = endInCopy(); }
};

// The last resorts: a blank line made of damaged line ends, found after repairing a copy.
void repairedHeaderEnd(const char *text, uint32_t n, HeaderEnd &he, LogBase &log) {
    if (findIn(text, n, "\n\n") >= 0) {
        log.logInfo("Found LFLF, converting to CRLF");
        if (copyWithCrlf(text, n, he.copy) && he.endInCrlfCopy()) return;
    } else if (findIn(text, n, "\r\r\n") >= 0) {
        log.logInfo("Found CRCRLF. Fixing..");
        if (he.copy.reserve(n) && (he.copy.bytes.append(text, n) || he.copy.noMemory())) {
            he.copy.bytes.replaceAllBytes("\r\r\r\n", 4, "\r\n", 2);
            he.copy.bytes.replaceAllBytes("\r\r\n", 3, "\r\n", 2);
            if (he.endInCopy()) return;
        }
    } else if (copyWithCrlf(text, n, he.copy) && he.endInCrlfCopy()) {
        return;
    }
    if (findIn(text, n, "\r\r") < 0) return;
    log.logInfo("Found CRCR.");
    if (copyWithCrAsCrlf(text, n, he.copy)) he.endInCopy();
}

// clean: the text is known to hold neither LF LF nor CR CR (it was cut from such a text).
void findEndOfHeader2(const char *text, uint32_t n, bool fixLineEndings, bool clean, HeaderEnd &he, LogBase &log) {
    he.clean = clean;
    if (n >= 2 && text[0] == '\r' && text[1] == '\n') {
        log.logInfo("MIME is missing initial header because it begins with CRLF");
        he.end = 0;
        return;
    }
    he.end = findIn(text, n, kCrlfCrlf);
    bool doubleCr = false, lfLf = false;
    if (fixLineEndings && !clean) {
        const int64_t cr = findIn(text, n, "\r\r");
        if (cr >= 0 && (he.end < 0 || cr < he.end)) {
            log.logInfo("Using double CR for end of MIME header");
            he.end = cr;
            doubleCr = true;
        }
        const int64_t lf = findIn(text, n, "\n\n");
        if (lf >= 0) {
            lfLf = true;
            if (he.end < 0) {
                log.logInfo("Double CRLF not found, but found double-LF");
                if (findIn(text, static_cast<uint64_t>(lf), "\r\n") >= 0) {
                    log.logInfo("Also found CRLF.  The MIME contains a mixture of bare-LF's and CRLF's");
                    he.end = lf;
                }
            }
        }
        he.clean = cr < 0 && lf < 0;
    } else if (!fixLineEndings && he.end >= 0) {
        const int64_t lf = findIn(text, static_cast<uint64_t>(he.end), "\n\n");
        if (lf >= 0) {
            log.logInfo("Found LFLF prior to first double CRLF!");
            he.end = lf;
            he.terminator = "\n\n";
        }
    }
    if (he.end >= 0) {
        // One LF LF pair or double CR anywhere normalises the whole text, body included.
        if (fixLineEndings && (lfLf || doubleCr)) {
            log.logInfo("Converting all line endings to CRLF.");
            if (copyWithCrlf(text, n, he.copy)) he.endInCrlfCopy();
        }
        return;
    }
    struct Damaged {
        const char *bytes;
        const char *info;
    };
    static const Damaged kDamaged[] = {{"\r\n\r\r\n", "Found CRLFCRCRLF."}, {"\r\n\r", "Found CRLFCR."}};
    for (const Damaged &d : kDamaged) {
        he.end = findIn(text, n, d.bytes);
        if (he.end < 0) continue;
        log.logInfo(d.info);
        he.terminator = d.bytes;
        return;
    }
    he.end = findIn(text, n, "\n\r\n");
    if (he.end >= 0) {
        log.logInfo("Found LFCRLF.");
        he.terminator = "\n\r\n";
        const int64_t lf = findIn(text, static_cast<uint64_t>(he.end), "\n\n");
        if (lf >= 0) {
            log.logInfo("Using LFLF instead..");
            he.end = lf;
            he.terminator = "\n\n";
        }
        return;
    }
    repairedHeaderEnd(text, n, he, log);
}

// The data-line claims of the uuencoded text: from the start, or only after begin lines.
uint64_t uuClaimedBytes(const uint8_t *text, uint32_t n, bool fromStart) {
    uint64_t claimed = 0;
    bool inFile = fromStart;
    for (uint32_t i = 0; i < n;) {
        const void *lf = std::memchr(text + i, '\n', n - i);
        const uint32_t end = lf ? static_cast<uint32_t>(static_cast<const uint8_t *>(lf) - text) : n;
        uint32_t len = end - i;
        while (len && text[i + len - 1] == '\r')
            --len;
        const char *line = reinterpret_cast<const char *>(text + i);
        if (len >= 6 && findIn(line, len, "begin ") >= 0) {
            inFile = true;
        } else if (inFile) {
            const uint32_t count = len ? ((static_cast<uint8_t>(line[0]) - 32u) & 63u) : 0;
            if (count == 0 || (len >= 3 && std::memcmp(line, "end", 3) == 0))
                inFile = false;
            else
                claimed += count;
        }
        i = end + 1;
    }
    return claimed;
}

bool isSevenBitProbe(const DataBuffer &db) {
    return db.is7bit(kSevenBitProbe);
}

} // namespace

bool uuClaimsFit(const uint8_t *text, uint32_t n) {
    return uuClaimedBytes(text, n, false) <= n;
}

bool uuDecodeBody(const DataBuffer &text, DataBuffer &out, LogBase &log) {
    const bool hasBegin = findIn(reinterpret_cast<const char *>(text.getData()), text.getSize(), "begin ") >= 0;
    if (uuClaimedBytes(text.getData(), text.getSize(), !hasBegin) > text.getSize()) {
        log.logError("uuencoded lines claim more bytes than they hold.");
        return false;
    }
    StringBuffer s;
    if (!s.appendN(text.getData(), text.getSize())) return false;
    Uu uu;
    return uu.decodeLines(s.getString(), hasBegin, out, log);
}

// What one load passes down the levels of the tree.
struct MimeLoad {
    bool fixLineEndings;
    bool assumeUtf8;
    StringBuffer &charsetClue;
    LogBase &log;
    CopyBudget budget;
    // Set when memory ran out: the load then fails as a whole rather than keep part of a tree.
    bool outOfMemory = false;

    bool noMemory() {
        if (!outOfMemory) log.logError("Out of memory while reading MIME.");
        outOfMemory = true;
        return false;
    }
};

// ---- loading ----

bool MimeMessage2::loadMimeCompleteSb(const StringBuffer &text, LogBase &log, bool assumeUtf8) {
    if (!isValid() || !text.isValidObject()) return false;
    StringBuffer clue;
    return loadMimeComplete(text.getString(), text.getSize(), true, clue, log, assumeUtf8);
}

bool MimeMessage2::loadMimeCompleteDb(const DataBuffer &bytes, LogBase &log) {
    if (!isValid()) return false;
    StringBuffer clue;
    const char *text = bytes.getData() ? reinterpret_cast<const char *>(bytes.getData()) : "";
    return loadMimeComplete(text, bytes.getSize(), false, clue, log, false);
}

bool MimeMessage2::loadMimeComplete(const char *text, uint32_t length, bool fixLineEndings, StringBuffer &charsetClue,
                                    LogBase &log, bool assumeUtf8) {
    MimeLoad load{fixLineEndings, assumeUtf8, charsetClue, log,
                  CopyBudget(kRepairCopies * uint64_t(length) + kRepairSlack)};
    return loadAtLevel(text, length, load, 1, false);
}

namespace {

// An MBOX "From " line and the line breaks after it go, unless nothing would remain.
void skipMboxFromLine(const char *&text, uint32_t &length, LogBase &log) {
    if (length < 5 || std::memcmp(text, "From ", 5) != 0) return;
    const void *cr = std::memchr(text, '\r', length);
    const void *lf = std::memchr(text, '\n', length);
    const char *eol = static_cast<const char *>(!cr ? lf : !lf ? cr : (cr < lf ? cr : lf));
    if (!eol) return;
    uint32_t skip = static_cast<uint32_t>(eol - text);
    while (skip < length && (text[skip] == '\r' || text[skip] == '\n'))
        ++skip;
    if (skip >= length) return;
    if (log.isVerbose()) log.logInfo("Skipping MBOX leading From line...");
    text += skip;
    length -= skip;
}

// The body starts after at most two line breaks at the end of the header, each CR LF or a lone
// LF (a lone CR is not skipped).
uint32_t bodyStartAfter(const char *text, uint32_t length, uint32_t end) {
    for (int k = 0; k < 2; ++k) {
        if (end + 1 < length && text[end] == '\r' && text[end + 1] == '\n')
            end += 2;
        else if (end < length && text[end] == '\n')
            end += 1;
        else
            break;
    }
    return end;
}

} // namespace

bool MimeMessage2::refreshContentFields(LogBase &log) {
    return refreshContentType(log) && refreshContentId(log) && refreshDisposition(log) && refreshTransferEncoding(log);
}

bool MimeMessage2::loadAtLevel(const char *text, uint32_t length, MimeLoad &load, int level, bool clean) {
    if (!isValid()) return false;
    clear();
    if (!text) return false;
    LogBase &log = load.log;
    skipMboxFromLine(text, length, log);
    HeaderEnd he(load.budget, log);
    findEndOfHeader2(text, length, load.fixLineEndings, clean, he, log);
    if (he.copy.outOfMemory) return load.noMemory();
    if (he.useCopy) {
        text = reinterpret_cast<const char *>(he.copy.bytes.getData());
        length = he.copy.bytes.getSize();
    }
    const int codePage = load.assumeUtf8 ? kCodePageUtf8 : 0;
    StringBuffer headerText;
    if (he.end < 0) {
        log.logInfo("Assuming the entire MIME message is a header with no body.");
        if (length > kMaxHeaderOnly) {
            clear();
            log.logError("Header larger than 20MB?  This cannot be MIME...");
            return false;
        }
        if (!headerText.appendN(text, length) ||
            !m_header.loadMimeHeaderText(headerText.getString(), nullptr, codePage, load.charsetClue, log))
            return load.noMemory();
        return refreshContentFields(log) || load.noMemory();
    }
    if (log.isVerbose()) log.logInfo("Found end-of-header.");
    const uint32_t end = static_cast<uint32_t>(he.end);
    if (end > 0) {
        if (!headerText.appendN(text, end) || !headerText.append(he.terminator) ||
            !m_header.loadMimeHeaderText(headerText.getString(), he.terminator, codePage, load.charsetClue, log))
            return load.noMemory();
    }
    if (!refreshContentFields(log)) return load.noMemory();
    const uint32_t bodyStart = bodyStartAfter(text, length, end);
    if (bodyStart >= length) return true;
    StringBuffer cte;
    if (!cte.setSb(m_transferEncoding)) return load.noMemory();
    return parseBodyAtLevel(cte.getString(), text + bodyStart, length - bodyStart, load, level, he.clean);
}

bool MimeMessage2::parseMimeBody(const char *transferEncoding, const char *body, uint32_t length, bool fixLineEndings,
                                 StringBuffer &charsetClue, LogBase &log, bool assumeUtf8) {
    MimeLoad load{fixLineEndings, assumeUtf8, charsetClue, log,
                  CopyBudget(kRepairCopies * uint64_t(length) + kRepairSlack)};
    return parseBodyAtLevel(transferEncoding, body, length, load, 1, false);
}

bool MimeMessage2::parseBodyAtLevel(const char *transferEncoding, const char *body, uint32_t length, MimeLoad &load,
                                    int level, bool clean) {
    if (!isValid() || !body) return false;
    if (!isMultipart() || m_contentType.m_boundary.isEmpty())
        return parseSingleBody(transferEncoding, reinterpret_cast<const uint8_t *>(body), length, load.charsetClue,
                               load.log, load.assumeUtf8) ||
               load.noMemory();
    if (level >= kMaxNesting) {
        load.log.logInfo("MIME nested more than 50 levels deep: the rest is kept unparsed.");
        return setBytesExactly(m_body, body, length) || load.noMemory();
    }
    return splitMultipart(body, length, load, level, clean);
}

// ---- multipart bodies ----

namespace {

// The delimiter searches in order; the line break before a delimiter is lineBreak bytes long.
struct Delimiters {
    StringBuffer delimiter;
    StringBuffer closing;
    uint32_t lineBreak = 2;

    [[nodiscard]] bool build(const StringBuffer &boundary, const char *ending, uint32_t breakLength) {
        delimiter.clear();
        closing.clear();
        lineBreak = breakLength;
        return delimiter.append3("--", boundary.getString(), ending) &&
               closing.append3("--", boundary.getString(), "--");
    }
    int64_t find(const char *body, uint64_t n) const {
        return findIn(body, n, delimiter.getString(), delimiter.getSize());
    }
    // The first delimiter, else the first closing delimiter (closing set), in one pass over the
    // occurrences of "--" and the boundary that both begin with.
    int64_t findNext(const char *body, uint64_t n, bool &isClosing) const {
        const uint32_t prefix = closing.getSize() - 2;
        const uint32_t ending = delimiter.getSize() - prefix;
        int64_t firstClosing = -1;
        for (uint64_t from = 0; from < n;) {
            const int64_t at = findIn(body + from, n - from, delimiter.getString(), prefix);
            if (at < 0) break;
            const uint64_t p = from + static_cast<uint64_t>(at);
            const char *after = body + p + prefix;
            const uint64_t left = n - p - prefix;
            if (left >= ending && std::memcmp(after, delimiter.getString() + prefix, ending) == 0) {
                isClosing = false;
                return static_cast<int64_t>(p);
            }
            if (firstClosing < 0 && left >= 2 && after[0] == '-' && after[1] == '-')
                firstClosing = static_cast<int64_t>(p);
            from = p + 1;
        }
        isClosing = true;
        return firstClosing;
    }
};

} // namespace

namespace {

// The first delimiter (first: its position, -1 when none), tried with each line end the boundary
// may be found with. An "=_alternative" boundary written with a space in the body is taken that
// way (the parameter is updated); a boundary declared in UTF-8 may stand in the body in the ANSI
// code page (ansi set). False when memory runs out.
bool findFirstDelimiter(const char *body, uint32_t length, StringBuffer &boundaryParam, Delimiters &d, int64_t &first,
                        bool &ansi, LogBase &log) {
    StringBuffer boundary;
    if (!boundary.setSb(boundaryParam) || !d.build(boundary, "\r\n", 2)) return false;
    first = d.find(body, length);
    struct Fallback {
        const char *info;
        const char *ending;
        uint32_t lineBreak;
    };
    static const Fallback kFallbacks[] = {
        {"Did not find boundary ending in CRLF, re-checking for bare-LF...", "\n", 1},
        {"Did not find boundary ending in CRLF or LF, re-checking for bare-CR...", "\r", 1},
        {"Still did not find boundary.  Checking for boundary with trailing SPACE chars..", " \r\n", 2}};
    for (const Fallback &f : kFallbacks) {
        if (first >= 0) return true;
        log.logInfo(f.info);
        if (!d.build(boundary, f.ending, f.lineBreak)) return false;
        first = d.find(body, length);
    }
    if (first >= 0) return true;
    log.logError("Still did not find boundary...");
    if (!d.build(boundary, "\r\n", 2)) return false;
    if (const char *alt = boundary.findSubstr("=_alternative")) {
        StringBuffer spaced;
        if (!spaced.appendN(boundary.getString(), static_cast<size_t>(alt - boundary.getString()) + 13) ||
            !spaced.appendChar(' ') || !spaced.append(alt + 13))
            return false;
        if (findIn(body, length, spaced.getString()) >= 0) {
            if (!boundaryParam.setSb(spaced) || !d.build(spaced, "\r\n", 2)) return false;
            first = d.find(body, length);
        }
    }
    if (first >= 0 || boundary.is7bit(0)) return true;
    log.logInfo("Still looking for the boundary: Searching using ANSI instead...");
    StringBuffer ansiBoundary;
    if (!ansiBoundary.setSb(boundary)) return false;
    ansiBoundary.convertEncoding(kCodePageUtf8, platform::getAnsiCodePage(), log);
    if (!d.build(ansiBoundary, "\r\n", 2)) return false;
    first = d.find(body, length);
    ansi = true;
    return true;
}

// Each byte of 0x80 or more has 0x80 taken off and is then held within '0'..'z'.
bool sevenBitBoundary(const StringBuffer &in, StringBuffer &out) {
    out.clear();
    for (uint32_t i = 0; i < in.getSize(); ++i) {
        uint8_t c = static_cast<uint8_t>(in.charAt(i));
        if (c >= 0x80) {
            c = static_cast<uint8_t>(c - 0x80);
            if (c < '0') c = '0';
            if (c > 'z') c = 'z';
        }
        if (!out.appendChar(static_cast<char>(c))) return false;
    }
    return true;
}

} // namespace

bool MimeMessage2::splitMultipart(const char *body, uint32_t length, MimeLoad &load, int level, bool clean) {
    LogBase &log = load.log;
    StringBuffer declared;
    Delimiters d;
    bool ansi = false;
    int64_t first = -1;
    if (!declared.setSb(m_contentType.m_boundary) ||
        !findFirstDelimiter(body, length, m_contentType.m_boundary, d, first, ansi, log))
        return load.noMemory();
    if (first < 0) {
        log.logInfo("No boundary found -- loading the body with all that follows.");
        return setMimeBodyRaw(reinterpret_cast<const uint8_t *>(body), length, m_charset.getCodePage(), true) ||
               load.noMemory();
    }
    // The preamble before the first delimiter and the epilogue after the closing one are dropped.
    // The signed part keeps its bytes as they stand, whichever place it has; the signature does not.
    const bool keepRawText = isMultipartSignedSmime();
    uint64_t cursor = static_cast<uint64_t>(first) + d.delimiter.getSize();
    while (cursor <= length) {
        const char *rest = body + cursor;
        const uint64_t restLength = length - cursor;
        bool last = false;
        const int64_t next = d.findNext(rest, restLength, last);
        uint64_t partLength = restLength;
        if (next >= 0) partLength = static_cast<uint64_t>(next) > d.lineBreak ? next - d.lineBreak : 0;
        if (partLength > 4) {
            // A part that cannot be read whole stays with what it holds, unless memory ran out.
            MimeMessage2 *part = createNewObject();
            if (!part || (!part->loadAtLevel(rest, static_cast<uint32_t>(partLength), load, level + 1, clean) &&
                          load.outOfMemory)) {
                delete part;
                return load.noMemory();
            }
            if (keepRawText && !part->isPkcs7Signature() &&
                !part->setRawPartText(reinterpret_cast<const uint8_t *>(rest), static_cast<uint32_t>(partLength))) {
                delete part;
                return load.noMemory();
            }
            if (!appendPart(part)) return load.noMemory();
        }
        if (next < 0 || last) break;
        cursor += static_cast<uint64_t>(next) + d.delimiter.getSize();
    }
    // The declared boundary is written back in 7 bits.
    if (ansi && (!sevenBitBoundary(declared, m_contentType.m_boundary) || !rewriteContentTypeField(log)))
        return load.noMemory();
    return true;
}

// ---- single bodies ----

bool MimeMessage2::parseSingleBody(const char *transferEncoding, const uint8_t *body, uint32_t length,
                                   StringBuffer &charsetClue, LogBase &log, bool assumeUtf8) {
    StringBuffer ct;
    m_header.getMimeFieldUtf8("Content-Type", ct, log);
    const int partCodePage = m_charset.getCodePage();
    // Sub-parts share the clue: a charset an earlier body declared helps read later headers.
    if (charsetClue.isEmpty() && partCodePage != 0 && partCodePage != kCodePageUtf8 &&
        partCodePage != kCodePageUsAscii) {
        if (!charsetClue.setString(m_charset.getName())) return false;
        if (log.isVerbose()) log.logDataSb("charsetClue", charsetClue);
    }
    if (ct.containsNoCase("image/") || ct.containsNoCase("audio/") || ct.containsNoCase("video/") ||
        ct.containsNoCase("application/")) {
        if (log.isVerbose()) {
            log.logInfo("clearing charset based on content-type.");
            log.logInfo("treating body as binary (non-character) data.");
        }
        m_charset.clear();
    }
    const bool attachment = m_disposition.equalsIgnoreCase("attachment");
    if (attachment) {
        if (log.isVerbose()) log.logInfo("treating body as binary data because of attachment status.");
        m_charset.clear();
    }
    bool isText = false;
    const int codePage = m_charset.getCodePage();
    if (!attachment) {
        const bool zero = hasZeroByte(body, length);
        if (ct.containsNoCase("text/") || ct.containsNoCase("application/xml"))
            isText = !zero || codePage == kCodePageUtf16LE || codePage == kCodePageUtf16BE;
        else if (ct.isEmpty())
            isText = !zero;
    }
    int working = codePage == kCodePageUsAscii ? 28591 : codePage;
    bool wasReally1252 = false;
    if (!attachment && ct.containsNoCase("text/html") && codePage == 0) {
        bool found = false;
        if (!charsetFromHtmlMeta(transferEncoding, body, length, found, log)) return false;
        if (found) working = m_charset.getCodePage();
    }
    if (!setMimeBodyByEncoding(transferEncoding, body, length, working, isText, assumeUtf8, wasReally1252, log))
        return false;
    // Decoders and converters reserve generously; a tree of many small parts keeps only what it holds.
    if (m_body.getCapacity() - m_body.getSize() > kSpareAllowed) m_body.shrinkToFit();
    if (wasReally1252 && !setCharsetByName("windows-1252", log)) return false;
    uint32_t i = 0;
    while (i < length && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n'))
        ++i;
    if (length - i >= 8 && strNICmpNullSafe(reinterpret_cast<const char *>(body + i), "<x-html>", 8) == 0 &&
        !m_contentType.m_mediaType.equalsIgnoreCase("text/html"))
        return setMediaType("text/html", true, log);
    return true;
}

bool MimeMessage2::charsetFromHtmlMeta(const char *transferEncoding, const uint8_t *body, uint32_t length, bool &found,
                                       LogBase &log) {
    log.logInfo("No charset specified.  Trying to get HTML charset via META tag..");
    bool unused = false;
    if (!setMimeBodyByEncoding(transferEncoding, body, length, 0, false, false, unused, log)) return false;
    StringBuffer html, meta;
    if (!html.appendN(m_body.getData(), m_body.getSize())) return false;
    _svHtmlHelp::getHtmlCharset(html, meta);
    const uint32_t probe = m_body.getSize() < kZeroProbe ? m_body.getSize() : kZeroProbe;
    const bool zero = hasZeroByte(m_body.getData(), probe);
    m_body.clear();
    found = !meta.isEmpty();
    if (!found) return true;
    log.logDataSb("charsetFromMetaTag", meta);
    if ((meta.equalsIgnoreCase("unicode") || meta.equalsIgnoreCase("utf-16")) && !zero) {
        log.logInfo("Must not really be unicode HTML, no zero bytes found...");
        if (!meta.setString("windows-1252")) return false;
    }
    // A name that is not a known charset leaves the part without one.
    _svCharset cs;
    return !cs.setByName(meta.getString()) || setCharset(cs, log);
}

bool MimeMessage2::setMimeBodyByEncoding(const char *transferEncoding, const uint8_t *bytes, uint32_t n, int codePage,
                                         bool isText, bool assumeUtf8, bool &wasReally1252, LogBase &log) {
    StringBuffer cte(transferEncoding);
    if (cte.equalsIgnoreCase("base64")) return setMimeBodyBase64(bytes, n, codePage, isText, log);
    if (cte.equalsIgnoreCase("quoted-printable")) return setMimeBodyQP(bytes, n, codePage, isText, wasReally1252, log);
    if (cte.equalsIgnoreCase("uuencode")) {
        DataBuffer text, decoded;
        text.borrowData(bytes, n);
        // Text that does not decode leaves the body empty.
        uuDecodeBody(text, decoded, log);
        return setMimeBodyRaw(decoded.getData(), decoded.getSize(), codePage, isText) &&
               setTransferEncoding("base64", log);
    }
    if (!setMimeBodyRaw(bytes, n, assumeUtf8 ? kCodePageUtf8 : codePage, isText)) return false;
    if (cte.equalsIgnoreCase("binary") && m_contentType.m_mediaType.equalsIgnoreCase("message/rfc822"))
        return setTransferEncoding("8bit", log);
    return true;
}

bool MimeMessage2::setMimeBodyRaw(const uint8_t *bytes, uint32_t n, int codePage, bool isText) {
    if (!isValid() || !setBytesExactly(m_body, bytes, n)) return false;
    if (!isText || codePage == kCodePageUtf8) return true;
    const bool sevenBit = isSevenBitProbe(m_body);
    const bool utf8Pair = !sevenBit && hasUtf8LeadPair(m_body.getData(), m_body.getSize());
    if (codePage == 0) {
        if (sevenBit || utf8Pair) return true;
        codePage = 28591;
    }
    const bool singleByte = codePage == kCodePageUsAscii || (codePage >= 28591 && codePage <= 28605) ||
                            (codePage >= 1250 && codePage <= 1258);
    // ASCII reads the same in these code pages and in UTF-8: no converted copy (whose block is
    // sized for growth) is made.
    if (singleByte && sevenBit && m_body.is7bit(0)) return true;
    DataBuffer utf8;
    EncodingConvert conv;
    LogNull quiet;
    const bool converted = conv.EncConvert(codePage, kCodePageUtf8, m_body.getData(), m_body.getSize(), utf8, quiet);
    // A single-byte text that does not convert but shows UTF-8 sequences is UTF-8 already.
    if (singleByte && !converted && utf8Pair) return true;
    m_body.takeFrom(utf8);
    return true;
}

bool MimeMessage2::setMimeBodyQP(const uint8_t *bytes, uint32_t n, int codePage, bool isText, bool &wasReally1252,
                                 LogBase &log) {
    ContentCoding cc;
    const bool wide = codePage == kCodePageUtf16LE || codePage == kCodePageUtf16BE || codePage == kCodePageUtf32LE ||
                      codePage == kCodePageUtf32BE;
    cc.setQpEntityForm(isText && !wide);
    m_body.clear();
    // The decoder takes no text that starts with a NUL byte: such a body decodes to nothing.
    if (n && bytes[0] != 0 && !cc.decodeQuotedPrintable(reinterpret_cast<const char *>(bytes), n, m_body)) return false;
    if (!isText) {
        if (log.isVerbose()) log.logInfo("Set quoted-printable non-text MIME body.");
        return true;
    }
    const uint8_t *p = m_body.getData();
    const uint32_t size = m_body.getSize();
    if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        codePage = kCodePageUtf8;
    } else if (size >= 4 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) {
        log.logInfo("MIME body is UTF32LE.");
        codePage = kCodePageUtf32LE;
    } else if (size >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        log.logInfo("MIME body is UTF16LE.");
        codePage = kCodePageUtf16LE;
    } else if (size >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        log.logInfo("MIME body is UTF16BE.");
        codePage = kCodePageUtf16BE;
    } else if (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) {
        log.logInfo("MIME body is UTF32BE.");
        codePage = kCodePageUtf32BE;
    } else if (codePage == 0) {
        return true;
    }
    switch (codePage) {
    case kCodePageUtf8:
    case kCodePageUtf16LE:
    case kCodePageUtf16BE:
    case kCodePageUtf32LE:
    case kCodePageUtf32BE:
        return true;
    case 932:
    case 936:
    case 949:
    case 950:
    case 28595:
    case 51932:
    case 51949:
    case 52936:
        break;
    default: {
        bool c1Seen = false, utf8Pair = false;
        for (uint32_t i = 0; i < size; ++i) {
            if ((p[i] == 0xC2 || p[i] == 0xC3) && i + 1 < size && p[i + 1] >= 0x80) {
                utf8Pair = true;
                break;
            }
            if (p[i] >= 0x82 && p[i] <= 0x9F) c1Seen = true;
        }
        const uint32_t probe = size < kUtf8NameProbe ? size : kUtf8NameProbe;
        if (utf8Pair && findIn(reinterpret_cast<const char *>(p), probe, "utf-8") >= 0) return true;
        if (c1Seen && codePage == 28591) {
            log.logInfo("Has invalid iso-8859-1 bytes..");
            codePage = 1252;
            wasReally1252 = true;
        }
    }
    }
    DataBuffer utf8;
    EncodingConvert conv;
    conv.EncConvert(codePage, kCodePageUtf8, p, size, utf8, log);
    m_body.takeFrom(utf8);
    return true;
}

bool MimeMessage2::setMimeBodyBase64(const uint8_t *bytes, uint32_t n, int codePage, bool isText, LogBase &log) {
    m_body.clear();
    if (!decodeBase64(reinterpret_cast<const char *>(bytes), n, m_body)) return false;
    if (!isText || codePage == 0 || codePage == kCodePageUtf8) return true;
    if (codePage == kCodePageUtf16LE && isSevenBitProbe(m_body)) {
        const uint32_t probe = m_body.getSize() < kSevenBitProbe ? m_body.getSize() : kSevenBitProbe;
        if (!hasZeroByte(m_body.getData(), probe)) return true;
    }
    DataBuffer utf8;
    EncodingConvert conv;
    conv.EncConvert(codePage, kCodePageUtf8, m_body.getData(), m_body.getSize(), utf8, log);
    m_body.takeFrom(utf8);
    return true;
}

} // namespace sarvik
