// The POP3 TRANSACTION state (RFC 1939): STAT, LIST, UIDL, TOP, RETR, DELE, NOOP, RSET and raw
// commands, the per-connection caches of sizes and unique ids they fill, and the turning of fetched
// bytes into e-mail objects.
#include <algorithm>
#include <new>

#include "sdk/core/bytereader.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/progress.h"
#include "sdk/mail/mailproto.h"
#include "sdk/mail/pop3.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/email2.h"
#include "sdk/net/socketparams.h"
#include "sdk/pki/cert/systemcerts.h"

namespace sarvik {

namespace {

// Runs the commands of a logged-in POP3 session and turns the replies into numbers, caches and
// e-mail objects. STAT, LIST and UIDL fill caches keyed by message number, along with a reverse
// map from UIDL to number; fetching reads them to refuse oversized messages, reserve memory and
// add header fields. Message numbers are checked against STAT's count and the delete marks before
// they go into a command. The marks can be carried to a later connection: pendingMarks takes a
// snapshot, which must happen before the session is forgotten, and markAgain replays it.
constexpr uint32_t kMax31 = 0x7fffffff;
// Checked before the reply is logged or parsed, so an overlong STAT line reaches neither.
constexpr uint32_t kStatReplyMax = 300;
// 32 MiB. Bounds the memory reserved ahead on the word of a listing; it is not a limit on the
// message size.
constexpr size_t kRetrReserveMax = 32u << 20;
// A UIDL map gets two buckets a listed message, within a bound a listing cannot push.
constexpr uint32_t kMaxUidlBuckets = 200013;

bool isBlank(uint8_t c) {
    return c == ' ' || c == '\t';
}

void skipBlanks(ByteReader &r) {
    uint8_t c = 0;
    while (r.peekU8(c) && isBlank(c))
        (void)r.skip(1);
}

// Decimal digits, at least one. Beyond cap the value saturates at cap + 1 (so callers can refuse
// or clamp); a sign, a letter or a second number glued on is not a number.
bool readDecimal(ByteReader &r, uint64_t cap, uint64_t &value) {
    value = 0;
    uint8_t c = 0;
    bool any = false;
    while (r.peekU8(c) && c >= '0' && c <= '9') {
        (void)r.skip(1);
        any = true;
        // Growing only while within cap keeps the product from overflowing however long the digits
        // run. With cap 100, "1234" goes 1, 12, then 123 becomes 101, and the 4 is consumed
        // without changing it.
        if (value <= cap) value = value * 10 + (c - '0');
        if (value > cap) value = cap + 1;
    }
    return any && (!r.peekU8(c) || isBlank(c) || c == '\r' || c == '\n');
}

// The word a reply begins with ("+OK") and the blanks after it.
bool skipWord(ByteReader &r) {
    // The word itself is not compared with anything. "+OK 2 320" leaves the reader at "2"; an
    // empty reply, or one that begins with a blank, gives false.
    uint8_t c = 0;
    bool any = false;
    while (r.peekU8(c) && !isBlank(c) && c != '\r' && c != '\n') {
        (void)r.skip(1);
        any = true;
    }
    skipBlanks(r);
    return any;
}

// Splits "2 320" into number 2 and the text "320". The rest stays text because it is a size for
// LIST but a unique id for UIDL. msgNum is written on success alone, while rest may have changed
// on failure.
bool parseListing(ByteReader &r, int &msgNum, StringBuffer &rest) {
    uint64_t n = 0;
    // A number too large comes back as kPop3MaxMsgNum + 1, so the last test catches it whatever
    // its length. Zero is refused because POP3 numbers start at 1.
    if (!readDecimal(r, kPop3MaxMsgNum, n) || n == 0 || n > kPop3MaxMsgNum) return false;
    skipBlanks(r);
    rest.clear();
    if (!rest.appendN(reinterpret_cast<const char *>(r.data()), static_cast<uint32_t>(r.remaining()))) return false;
    rest.trimWhitespace();
    // The text can end up in log lines and, as a UIDL, in the X-UIDL header field, where a control
    // byte could break the line.
    if (rest.isEmpty() || hasControlByte(rest)) return false;
    msgNum = static_cast<int>(n);
    return true;
}

// Calls onLine for every line of a listing (lines end at any run of CR and LF), trimmed, except the
// status line and the final ".".
template <class OnLine> void forEachListingLine(const StringBuffer &listing, OnLine onLine) {
    // For "+OK\r\n1 120\r\n2 200\r\n.\r\n" onLine is called with "1 120" and "2 200".
    const char *p = listing.getString();
    const uint32_t n = listing.getSize();
    uint32_t i = 0;
    // One buffer is reused for all lines, so onLine must copy whatever it wants to keep.
    StringBuffer line;
    while (i < n) {
        uint32_t end = i;
        while (end < n && p[end] != '\r' && p[end] != '\n')
            ++end;
        line.clear();
        if (line.appendN(p + i, end - i)) {
            line.trimWhitespace();
            if (!line.isEmpty() && !line.beginsWith("+OK") && !line.equals(".")) onLine(line);
        }
        i = end;
        // Guarantees progress: if the line above was empty, p[i] is itself a CR or LF and is
        // consumed here.
        while (i < n && (p[i] == '\r' || p[i] == '\n'))
            ++i;
    }
}

// Builds, for example, "DELE 5\r\n". A failed append gives false, and callers then send nothing,
// as half a command could mean something else.
bool appendDecimal(StringBuffer &cmd, const char *verb, int n, const char *tail) {
    return cmd.append(verb) && cmd.appendInt(n) && cmd.append(tail);
}

// "\r\n\r\n\r\n.\r\n" or "\r\n\r\n.\r\n" at the end: the blank lines go, the terminator stays.
bool trimBlankLinesBeforeTerminator(DataBuffer &body) {
    uint32_t cut = 0;
    // The longer ending has to be tested first, since the shorter one matches its tail as well.
    // "Hi\r\n\r\n.\r\n" loses 7 bytes and gets 5 back, which leaves "Hi\r\n.\r\n".
    if (body.endsWithStr("\r\n\r\n\r\n.\r\n"))
        cut = 9;
    else if (body.endsWithStr("\r\n\r\n.\r\n"))
        cut = 7;
    if (!cut) return true;
    body.shorten(cut);
    return body.append("\r\n.\r\n", 5);
}

} // namespace

// "+OK 3 1200" gives count 3 and size 1200. A count beyond the limit is refused because message
// numbers are judged by it, while an oversized total is clamped to 0xffffffff. The outputs are
// untouched on failure.
bool parsePop3Stat(const StringBuffer &reply, int &count, uint32_t &totalSize) {
    ByteReader r(reply.getString(), reply.getSize());
    uint64_t c = 0, s = 0;
    if (!skipWord(r) || !readDecimal(r, kPop3MaxMsgNum, c) || c > kPop3MaxMsgNum) return false;
    skipBlanks(r);
    if (!readDecimal(r, 0xffffffffull, s)) return false;
    count = static_cast<int>(c);
    totalSize = s > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(s);
    return true;
}

// For a line inside a listing, which has no status word: "4 900", with or without blanks in front.
bool parsePop3ListingLine(const StringBuffer &line, int &msgNum, StringBuffer &rest) {
    ByteReader r(line.getString(), line.getSize());
    skipBlanks(r);
    return parseListing(r, msgNum, rest);
}

// For the one-line answer to LIST n or UIDL n, where the status word comes first: "+OK 4 900".
bool parsePop3OneMessageReply(const StringBuffer &reply, int &msgNum, StringBuffer &rest) {
    ByteReader r(reply.getString(), reply.getSize());
    return skipWord(r) && parseListing(r, msgNum, rest);
}

// Text after a blank is ignored, so "320 octets" gives 320. Anything above 0x7fffffff is clamped,
// so a huge message still compares as larger than a limit instead of turning negative.
bool parsePop3Size(const StringBuffer &text, int &size) {
    ByteReader r(text.getString(), text.getSize());
    uint64_t v = 0;
    if (!readDecimal(r, kMax31, v)) return false;
    size = v > kMax31 ? static_cast<int>(kMax31) : static_cast<int>(v);
    return true;
}

Pop3ProgressAmounts::Pop3ProgressAmounts(Pop3 &pop, int amount) : m_pop(pop) {
    m_pop.m_cmdProgressAmount = m_pop.m_replyProgressAmount = amount;
}

// Sets 0 and not the amounts found at construction, so a guard inside another ends the outer one's
// effect as well. The Pop3 object must outlive the guard.
Pop3ProgressAmounts::~Pop3ProgressAmounts() {
    m_pop.m_cmdProgressAmount = m_pop.m_replyProgressAmount = 0;
}

// ---- message numbers and the caches ----

// Marked messages leave STAT's count, not the numbering.
bool Pop3::acceptsMsgNum(int msgNum) const {
    if (msgNum < 1 || static_cast<uint32_t>(msgNum) > kPop3MaxMsgNum) return false;
    // If STAT says 8 while 2 messages are marked, numbers up to 10 are accepted. The sum is an
    // upper bound, since a STAT taken before the marks still counted those messages. Until STAT is
    // known, the range check above is all there is.
    return !m_statKnown || msgNum <= m_statCount + m_deletedMsgNums.getSize();
}

// The commands of a logged-in session refuse to run outside it.
bool Pop3::requireTransaction(LogBase &log) const {
    if (m_inTransaction) return true;
    log.logError("Not in transaction state.");
    return false;
}

// The form for commands, which logs a refusal. The listing parsers call acceptsMsgNum directly and
// drop a bad line silently.
bool Pop3::validMsgNum(int msgNum, LogBase &log) const {
    if (acceptsMsgNum(msgNum)) return true;
    log.logError("Invalid POP3 message number; nothing was sent.");
    log.logDataLong("msgNum", msgNum);
    return false;
}

bool Pop3::setMsgSize(int msgNum, int size) {
    try {
        m_msgSizes[msgNum] = size;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// The index creates the entry before its text is stored, so a failure may leave an empty one
// behind; getUidlAt treats that as no UIDL.
bool Pop3::setUidl(int msgNum, const StringBuffer &uidl) {
    try {
        return m_uidls[msgNum].setSb(uidl);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// The pointer must be nulled, because ensureUidlMap and msgNumFromMap take a non-null one for a
// usable map.
void Pop3::deleteUidlMap() {
    delete m_uidlMap;
    m_uidlMap = nullptr;
}

// The bucket count matters only when the map is created here; an existing map is kept with its
// contents and size.
bool Pop3::ensureUidlMap(uint32_t buckets, LogBase &log) {
    if (m_uidlMap) return true;
    m_uidlMap = _svHashMap::createNewObject(buckets);
    if (m_uidlMap) return true;
    log.logError("Failed to create UIDL map.");
    return false;
}

// ensureUidlMap must have succeeded before, as the map is used unchecked. Once inserted, the
// number object belongs to the map; if the insert fails it is still ours and is deleted.
bool Pop3::mapUidl(const StringBuffer &uidl, int msgNum) {
    SarvikInt *n = SarvikInt::createNewObject(msgNum);
    if (!n) return false;
    if (m_uidlMap->hashInsertSb(uidl, n)) return true;
    delete n;
    return false;
}

// -1 means not listed, which differs from 0, a size the server may really report.
int Pop3::msgSize(int msgNum) const {
    const auto it = m_msgSizes.find(msgNum);
    return it == m_msgSizes.end() ? -1 : it->second;
}

int Pop3::msgSizeWithList(int msgNum, SocketParams &sp, LogBase &log) {
    const int size = msgSize(msgNum);
    if (size >= 0) return size;
    if (!listOneMessage(msgNum, sp, log)) return -1;
    // Looked up again because the server may have answered with a full listing, and that need not
    // contain msgNum.
    return msgSize(msgNum);
}

// Each counted message adds its size plus a fixed 300; an unknown size counts as 0. Sizes 1000 and
// unknown give 1300 + 300 = 1600. A sizeLimit of 0 means no limit, messages above a limit add
// nothing, and a first below 1 gives 0. The 64-bit sum has room for many sizes near the int
// maximum.
int64_t Pop3::sumOfSizes(int first, int last, int sizeLimit) const {
    int64_t sum = 0;
    for (int n = first; n <= last && n > 0; ++n) {
        const int size = msgSize(n);
        if (sizeLimit == 0 || size <= sizeLimit) sum += (size > 0 ? size : 0) + 300;
    }
    return sum;
}

bool Pop3::getUidlAt(int msgNum, StringBuffer &out) const {
    out.clear();
    const auto it = m_uidls.find(msgNum);
    return it != m_uidls.end() && !it->second.isEmpty() && out.setSb(it->second);
}

int Pop3::msgNumFromMap(const StringBuffer &uidl) const {
    if (!m_uidlMap) return -1;
    const SarvikObject *v = m_uidlMap->hashLookupSb(uidl);
    // Relies on the map holding nothing but the SarvikInt objects that mapUidl inserts.
    return v ? static_cast<const SarvikInt *>(v)->m_value : -1;
}

// ---- STAT and LIST ----

bool Pop3::getMailboxStat(SocketParams &sp, LogBase &log, int &count, uint32_t &totalSize) {
    // The outputs start at their failure values. The cached STAT members change only after the
    // reply has parsed, so a failed STAT leaves the earlier ones in place.
    count = -1;
    totalSize = 0;
    PercentSuppressed suppressed(sp.getProgressMonitor());
    StringBuffer reply;
    if (!cmdOneLine(StringBuffer("STAT\r\n"), log, sp, reply)) {
        log.logError("Failed to get STAT response");
        return false;
    }
    if (reply.getSize() > kStatReplyMax) {
        log.logError("STAT response too long");
        return false;
    }
    reply.trimWhitespace();
    log.logDataSb("statResponse", reply);
    int c = 0;
    uint32_t s = 0;
    if (!parsePop3Stat(reply, c, s)) {
        log.logError("Failed to parse STAT response");
        return false;
    }
    count = m_statCount = c;
    totalSize = m_statTotalSize = s;
    m_statKnown = true;
    return true;
}

// Answers from the cache once STAT is known, so repeated calls cost no round trip; -1 means STAT
// failed.
int Pop3::getMessageCount(SocketParams &sp, LogBase &log) {
    if (m_statKnown) return m_statCount;
    int count = -1;
    uint32_t size = 0;
    return getMailboxStat(sp, log, count, size) ? count : -1;
}

// Failure gives 0, the same as an empty mailbox; a caller that must tell them apart can use
// getMailboxStat.
uint32_t Pop3::getTotalSize(SocketParams &sp, LogBase &log) {
    if (m_statKnown) return m_statTotalSize;
    int count = -1;
    uint32_t size = 0;
    return getMailboxStat(sp, log, count, size) ? size : 0;
}

bool Pop3::listAll(SocketParams &sp, LogBase &log) {
    PercentSuppressed suppressed(sp.getProgressMonitor());
    StringBuffer listing;
    if (!cmdMultiLine(StringBuffer("LIST\r\n"), log, sp, listing, false, "\r\n.\r\n")) return false;
    return parseListAllResponse(listing, log);
}

// Replaces the whole size cache. A line that does not parse, or whose number lies outside the
// mailbox, is dropped without failing the listing, and msgSize then reports -1 for that message.
bool Pop3::parseListAllResponse(const StringBuffer &listing, LogBase &log) {
    LogContextExitor ctx(log, "parseListAllResponse");
    m_msgSizes.clear();
    StringBuffer rest;
    forEachListingLine(listing, [&](const StringBuffer &line) {
        int n = 0, size = 0;
        if (parsePop3ListingLine(line, n, rest) && acceptsMsgNum(n) && parsePop3Size(rest, size))
            (void)setMsgSize(n, size);
    });
    m_sizesLoaded = true;
    return true;
}

bool Pop3::listOneMessage(int msgNum, SocketParams &sp, LogBase &log) {
    if (!validMsgNum(msgNum, log)) return false;
    StringBuffer cmd, reply;
    if (!appendDecimal(cmd, "LIST ", msgNum, "\r\n") || !cmdOneLine(cmd, log, sp, reply)) return false;
    // The answer for one message looks like "+OK 2 200", whereas "+OK 2 messages (320 octets)"
    // opens a listing of the whole mailbox.
    if (reply.containsNoCase("messages")) {
        // A listing of every message in place of the one asked for.
        StringBuffer rest;
        // The remaining lines must be read off the connection now, or the next command would take
        // them for its own reply.
        if (!getResponse("\r\n.\r\n", rest, log, sp, false, false) || !reply.appendSb(rest)) return false;
        return parseListAllResponse(reply, log);
    }
    int n = 0, size = 0;
    StringBuffer sizeText;
    if (!parsePop3OneMessageReply(reply, n, sizeText) || !parsePop3Size(sizeText, size)) {
        log.logError("Failed to parse POP3 LIST response");
        log.logDataSb("response", reply);
        return false;
    }
    return setMsgSize(msgNum, size);
}

// ---- UIDL ----

bool Pop3::pop3_getAllUidls(SocketParams &sp, LogBase &log, bool &notSupported, StringBuffer *list) {
    LogContextExitor ctx(log, "pop3_getAllUidls");
    if (!requireTransaction(log)) return false;
    notSupported = m_uidlNotSupported;
    // One refusal is remembered for the rest of the connection, so UIDL is not sent again in vain.
    if (notSupported) return false;
    PercentSuppressed suppressed(sp.getProgressMonitor());
    StringBuffer listing;
    if (!cmdMultiLine(StringBuffer("UIDL\r\n"), log, sp, listing, true, "\r\n.\r\n")) {
        // Tells a server that refuses UIDL from a command that failed for another reason, such as
        // a lost connection; the latter leaves the flag alone and may be tried again.
        if (listing.beginsWithNoCase("-ERR") || listing.containsNoCase("not supported"))
            notSupported = m_uidlNotSupported = true;
        return false;
    }
    return parseUidlListing(listing, list, log);
}

bool Pop3::parseUidlListing(const StringBuffer &listing, StringBuffer *list, LogBase &log) {
    // Both directions, number to UIDL and UIDL to number, are emptied together so that they
    // describe the same listing.
    m_uidls.clear();
    deleteUidlMap();
    const uint32_t lines = listing.countCharOccurrences('\n');
    // 10 lines give 2 * 10 + 13 = 33 buckets; from 100000 lines on it is the fixed maximum.
    // Comparing before doubling also keeps the product from overflowing.
    const uint32_t buckets = lines < (kMaxUidlBuckets - 13) / 2 ? 2 * lines + 13 : kMaxUidlBuckets;
    if (!ensureUidlMap(buckets, log)) return false;
    bool ok = true;
    StringBuffer uidl;
    forEachListingLine(listing, [&](const StringBuffer &line) {
        int n = 0;
        // forEachListingLine cannot be stopped early, so after the first failure the remaining
        // lines fall through here.
        if (!ok || !parsePop3ListingLine(line, n, uidl) || !acceptsMsgNum(n)) return;
        ok = mapUidl(uidl, n) && setUidl(n, uidl) && (!list || (list->appendSb(uidl) && list->append("\r\n")));
    });
    if (!ok) {
        log.logError("Out of memory for the UIDL listing.");
        return false;
    }
    m_allUidlsLoaded = true;
    return true;
}

bool Pop3::uidlOneMessage(int msgNum, SocketParams &sp, LogBase &log) {
    if (!validMsgNum(msgNum, log)) return false;
    StringBuffer cmd, reply, uidl;
    if (!appendDecimal(cmd, "UIDL ", msgNum, "\r\n") || !cmdOneLine(cmd, log, sp, reply)) return false;
    int n = 0;
    if (!parsePop3OneMessageReply(reply, n, uidl)) {
        log.logError("Failed to parse POP3 UIDL response");
        log.logDataSb("response", reply);
        return false;
    }
    if (!ensureUidlMap(100, log)) return false;
    (void)m_uidlMap->hashDeleteSb(uidl);
    return mapUidl(uidl, msgNum) && setUidl(msgNum, uidl);
}

// Tries the map first and then one full UIDL listing, so a UIDL missing from the map costs a
// listing on every call. listingFetched tells the caller that the caches were just rebuilt; any
// failure gives -1.
int Pop3::lookupMsgNumByUidl(const StringBuffer &uidl, bool &listingFetched, SocketParams &sp, LogBase &log) {
    listingFetched = false;
    if (m_uidlNotSupported) return -1;
    if (!ensureUidlMap(200, log)) return -1;
    int n = msgNumFromMap(uidl);
    if (n >= 0) return n;
    bool notSupported = false;
    if (!pop3_getAllUidls(sp, log, notSupported, nullptr)) return -1;
    listingFetched = true;
    n = msgNumFromMap(uidl);
    if (n >= 0) return n;
    log.logError("UIDL not found on POP3 server");
    log.logDataSb("uidl", uidl);
    return -1;
}

// ---- fetching ----

bool Pop3::retrOrTop(int msgNum, bool headerOnly, int bodyLines, SocketParams &sp, LogBase &log, DataBuffer &out) {
    out.clear();
    if (isMarkedForDelete(msgNum)) {
        log.logError("Message already marked for delete.");
        log.logDataLong("msgNum", msgNum);
        return false;
    }
    if (!validMsgNum(msgNum, log)) return false;
    // An unknown size is -1 and passes, so the check works only for messages already listed. TOP
    // is exempt because the full size says little about a header.
    if (!headerOnly && msgSize(msgNum) > static_cast<int>(kPop3MaxResponseBytes)) {
        log.logError("The message is larger than the largest reply taken; it is not fetched.");
        log.logDataLong("msgNum", msgNum);
        log.logDataLong("msgSize", msgSize(msgNum));
        return false;
    }
    // A listed size lets the body arrive in one block (within a bound the listing cannot push).
    const int listed = msgSize(msgNum);
    // A listed size of 3200 reserves 3200 + 100 + 64 = 3364 bytes. The result is ignored, as the
    // reservation merely saves regrowing.
    if (!headerOnly && listed > 0)
        (void)out.ensureCapacity(std::min<size_t>(size_t(listed) + listed / 32 + 64, kRetrReserveMax));
    StringBuffer cmd, status;
    // A bodyLines below 1 is sent as 1, so asking for message 7 with 0 lines gives "TOP 7 1".
    const bool built = headerOnly ? appendDecimal(cmd, "TOP ", msgNum, " ") &&
                                        cmd.appendInt(bodyLines > 0 ? bodyLines : 1) && cmd.append("\r\n")
                                  : appendDecimal(cmd, "RETR ", msgNum, "\r\n");
    if (!built || !cmdRetr(cmd, log, sp, status, out)) return false;
    return trimBlankLinesBeforeTerminator(out);
}

bool Pop3::fetchMime(int msgNum, DataBuffer &out, SocketParams &sp, LogBase &log) {
    if (!requireTransaction(log)) return false;
    if (!retrOrTop(msgNum, false, 0, sp, log, out)) {
        log.logDataLong("FailedMsgNum", msgNum);
        return false;
    }
    // The reply still has its dots doubled at line starts. This caller gets the bytes as they are,
    // so it is undone here; the paths that build an e-mail pass the stuffed bytes to
    // Email2::createFromPop3.
    undoPop3Stuffing(out);
    return true;
}

ClsEmail *Pop3::fetchSingleHeader(int bodyLines, int msgNum, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "fetchSingleHeader");
    if (!requireTransaction(log)) return nullptr;
    DataBuffer mime;
    bool fetched = false;
    {
        // The inner scope ends the suppression before fireEmailReceived uses the same progress
        // monitor.
        PercentSuppressed suppressed(sp.getProgressMonitor());
        fetched = retrOrTop(msgNum, true, bodyLines, sp, log, mime);
    }
    if (!fetched) {
        log.logDataLong("FailedMsgNum", msgNum);
        return nullptr;
    }
    // Nothing is unwrapped for a header, so a newly created SystemCerts is enough; the RcRef lets
    // go of it on each way out.
    RcRef<SystemCerts> none(SystemCerts::createNewObject());
    if (!none) return nullptr;
    ClsEmail *email = rawMimeToEmail(mime, true, msgNum, false, none.get(), sp, log);
    if (email) fireEmailReceived(*email, sp.getProgressMonitor());
    return email;
}

ClsEmail *Pop3::fetchSingleFull(int msgNum, bool unwrapSecurity, SystemCerts *certs, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "fetchSingleFull");
    if (!requireTransaction(log)) return nullptr;
    DataBuffer mime;
    if (!retrOrTop(msgNum, false, 0, sp, log, mime)) {
        log.logError("Failed to fetch POP3 email");
        log.logDataLong("msgNum", msgNum);
        return nullptr;
    }
    ClsEmail *email = rawMimeToEmail(mime, false, msgNum, unwrapSecurity, certs, sp, log);
    if (!email) return nullptr;
    fireEmailReceived(*email, sp.getProgressMonitor());
    // A repair that fails is just logged, since the message has been fetched and is still worth
    // returning.
    if (!email->checkFixAltRelatedNesting(log) || !email->checkFixRelMixNesting(log))
        log.logInfo("The e-mail's nesting was left in part repaired.");
    return email;
}

Email2 *Pop3::createEmailFromPop3(DataBuffer &mime, bool unwrapSecurity, SystemCerts *certs, LogBase &log) {
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    if (!common) return nullptr;
    // This reference keeps the common object alive during the call. After it is dropped, the
    // object lives on through whatever references the e-mail holds.
    common->incRefCount();
    Email2 *email = Email2::createFromPop3(common, mime, unwrapSecurity, certs, log);
    common->decRefCount();
    return email;
}

ClsEmail *Pop3::rawMimeToEmail(DataBuffer &mime, bool headerOnly, int msgNum, bool unwrapSecurity, SystemCerts *certs,
                               SocketParams &, LogBase &log) {
    LogContextExitor ctx(log, "rawMimeToEmail");
    Email2 *email = createEmailFromPop3(mime, unwrapSecurity, certs, log);
    if (!email) return nullptr;
    // The first failure skips the later header changes and leads to the delete at the end, so a
    // half-labelled e-mail is not handed out.
    bool ok = true;
    if (headerOnly) {
        ok = email->setHeaderField("SVZ-HeaderOnly", "true", log);
    } else {
        // The field may have come with the message itself and would make a complete e-mail look
        // like a bare header.
        email->removeHeaderField("SVZ-HeaderOnly");
    }
    email->setPop3MessageNumber(msgNum);
    const int size = msgSize(msgNum);
    // The bytes at hand cover little more than the header, so the full size has to come from the
    // LIST cache; if it is unknown or 0, no field is written.
    if (ok && headerOnly && size > 0) {
        StringBuffer text;
        ok = text.appendInt(size) && email->setHeaderField("SVZ-Size", text.getString(), log);
    }
    StringBuffer own, server;
    (void)email->getHeaderFieldUtf8("X-UIDL", own, log);
    own.trimWhitespace();
    // The server's UIDL wins over one the message carries. Without a cached UIDL the message's own
    // field stays as it is.
    if (ok && getUidlAt(msgNum, server) && !own.equals(server.getString()))
        ok = email->setHeaderField("X-UIDL", server.getString(), log);
    // On success the new object takes over the Email2; on failure it is still ours and is deleted
    // below.
    ClsEmail *out = ok ? ClsEmail::createFromEmail2(email) : nullptr;
    if (!out) delete email;
    return out;
}

void Pop3::fireEmailReceived(ClsEmail &email, ProgressMonitor *pm) {
    if (!pm) return;
    ProgressEvent *event = pm->getProgressEvent();
    // Leaves before any field is gathered when nobody is listening.
    if (!event || !event->isValidEvent()) return;
    LogNull quiet;
    StringBuffer subject, fromAddr, fromName, returnPath, date, uidl;
    email.getSubjectUtf8(subject);
    (void)email.getFromAddress(fromAddr);
    (void)email.getFromName(fromName);
    (void)email.getHeaderField("return-path", returnPath, quiet);
    (void)email.getHeaderField("date", date, quiet);
    (void)email.getHeaderField("X-UIDL", uidl, quiet);
    uidl.trimWhitespace();
    const uint64_t size = email.getTotalSize();
    // The event takes an int, so larger sizes are shown as 2147483647.
    const int shown = size > kMax31 ? static_cast<int>(kMax31) : static_cast<int>(size);
    callProgressEvent(event, [&](ProgressEvent &e) {
        e.peEmailReceived(subject.getString(), fromAddr.getString(), fromName.getString(), returnPath.getString(),
                          date.getString(), uidl.getString(), shown);
    });
}

// ---- DELE, NOOP, RSET, raw commands ----

bool Pop3::markForDelete(int msgNum, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "markForDelete");
    // Asked before anything is sent, so a second mark costs no round trip and the number is not
    // recorded twice.
    if (isMarkedForDelete(msgNum)) {
        log.logError("Message already marked for delete");
        log.logDataLong("msgNum", msgNum);
        return false;
    }
    if (!validMsgNum(msgNum, log)) return false;
    PercentSuppressed suppressed(sp.getProgressMonitor());
    StringBuffer cmd, reply;
    if (!appendDecimal(cmd, "DELE ", msgNum, "\r\n") || !cmdOneLine(cmd, log, sp, reply)) {
        // The server may still have taken it.
        log.logInfo("message may not have been successfully marked for delete");
        return false;
    }
    log.logInfo("message successfully marked for delete");
    // The server has accepted the mark by now; false here means that it could not be recorded
    // locally.
    return m_deletedMsgNums.append(msgNum);
}

// Copies cached UIDLs for first to last, both included, without asking the server. Numbers with no
// cached UIDL are missing from out, and on false out may be partly filled.
bool Pop3::copyUidls(int first, int last, Pop3Uidls &out) const {
    out.clear();
    try {
        for (auto it = m_uidls.lower_bound(first); it != m_uidls.end() && it->first <= last; ++it)
            if (!out[it->first].setSb(it->second)) return false;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool Pop3::pendingMarks(Pop3Marks &out) const {
    out.uidls.clear();
    // Comparing mailboxes later takes both STAT and LIST, so one without the other counts as not
    // listed.
    out.listed = m_statKnown && m_sizesLoaded;
    out.statCount = m_statCount;
    out.statTotalSize = m_statTotalSize;
    try {
        // Only a mark made again by number needs them (see markAgain).
        if (m_deletedMsgNums.getSize() > 0) out.sizes = m_msgSizes;
        for (int i = 0; i < m_deletedMsgNums.getSize(); ++i) {
            const int n = m_deletedMsgNums.elementAt(i);
            const auto it = m_uidls.find(n);
            // The index makes an entry even when no UIDL is known; the empty text is what tells
            // markAgain to go by number.
            StringBuffer &uidl = out.uidls[n];
            if (it != m_uidls.end() && !uidl.setSb(it->second)) return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// STAT goes first because parseListAllResponse judges the listed numbers by its count.
bool Pop3::listMailbox(SocketParams &sp, LogBase &log) {
    int count = 0;
    uint32_t total = 0;
    return (!needsStat() || getMailboxStat(sp, log, count, total)) && (!needsSizes() || listAll(sp, log));
}

// Count, total size and the size of each message must all agree, and both sides must have been
// fully listed.
bool Pop3::sameMailbox(const Pop3Marks &marks) const {
    return marks.listed && m_statKnown && m_sizesLoaded && marks.statCount == m_statCount &&
           marks.statTotalSize == m_statTotalSize && marks.sizes == m_msgSizes;
}

bool Pop3::markAgain(const Pop3Marks &marks, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "markAgain");
    int byNumber = 0;
    // Counts the marks without a UIDL. For marks 2 with "abc" and 5 with none, byNumber is 1 of 2,
    // so byUidl holds too and both kinds of listing may be needed.
    for (const auto &mark : marks.uidls)
        byNumber += mark.second.isEmpty();
    const bool byUidl = byNumber < static_cast<int>(marks.uidls.size());
    bool notSupported = false;
    if (byUidl && !m_allUidlsLoaded && !pop3_getAllUidls(sp, log, notSupported, nullptr)) return false;
    if (byNumber > 0 && !listMailbox(sp, log)) return false;
    const bool sameNumbers = byNumber > 0 && sameMailbox(marks);
    if (byNumber > 0 && !sameNumbers) {
        // Without a UIDL a number may name another message now: a message fetched again later is
        // better than one deleted unread.
        log.logInfo("The mailbox changed since the earlier connection (STAT or LIST differ): its marks made by "
                    "message number are skipped, and those messages stay on the server.");
        log.logDataLong("marksSkipped", byNumber);
    }
    for (const auto &mark : marks.uidls) {
        // A UIDL gives the number the message has on this connection, which may differ from
        // mark.first. A mark without one keeps its old number, provided the mailbox is unchanged.
        const int n = mark.second.isEmpty() ? (sameNumbers ? mark.first : -1) : msgNumFromMap(mark.second);
        if (n >= 1) {
            // Stops at the first failure, leaving the marks already made in force. Skipped marks,
            // by contrast, do not make the result false.
            if (!markForDelete(n, sp, log)) return false;
        } else if (!mark.second.isEmpty()) {
            log.logInfo("A message marked on the earlier connection is no longer listed; its mark is skipped.");
            log.logDataSb("uidl", mark.second);
        }
    }
    return true;
}

bool Pop3::sendNoop(SocketParams &sp, LogBase &log) {
    StringBuffer reply;
    return cmdOneLine(StringBuffer("NOOP\r\n"), log, sp, reply);
}

bool Pop3::sendRset(SocketParams &sp, LogBase &log) {
    StringBuffer reply;
    if (!cmdOneLine(StringBuffer("RSET\r\n"), log, sp, reply)) return false;
    // Cleared after the server's agreement only; on a failed RSET the marks may still stand there.
    m_deletedMsgNums.clear();
    return true;
}

bool Pop3::sendRawCommand(XString &cmd, const char *charset, XString &out, SocketParams &sp, LogBase &log) {
    out.clear();
    PercentSuppressed suppressed(sp.getProgressMonitor());
    StringBuffer name(charset ? charset : "");
    name.trimWhitespace();
    // No charset name, or a blank one, means "ansi".
    if (name.isEmpty()) (void)name.setString("ansi");
    DataBuffer bytes;
    StringBuffer line, reply;
    if (!cmd.getConvertedByName(name.getString(), false, bytes) ||
        !line.appendN(reinterpret_cast<const char *>(bytes.getData()), bytes.getSize()) || !line.append("\r\n"))
        return false;
    // One line only: sendCommand refuses control bytes before anything reaches the wire.
    const bool multiLine = cmd.equalsIgnoreCaseAnsi("CAPA") || cmd.equalsIgnoreCaseAnsi("UIDL");
    const bool ok =
        multiLine ? cmdMultiLine(line, log, sp, reply, true, "\r\n.\r\n") : cmdOneLine(line, log, sp, reply);
    return ok && out.appendAnsi(reply.getString());
}

} // namespace sarvik
