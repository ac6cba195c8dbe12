// The SMTP envelope of an e-mail (RFC 5321 sections 3.3 and 4.1.1.2-3): the reverse path, the
// recipients with Bcc addresses that never appear in the header, and the queue file name.
#include <atomic>

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/mime/email2.h"

namespace sarvik {

namespace {

// Shared by all threads that build queue file names; it runs from 0 to 999 and then starts again
// at 0.
std::atomic<uint32_t> g_queueCounter{0};

// A candidate reverse path without angle brackets and surrounding white space.
void cleanPath(StringBuffer &s) {
    s.removeCharOccurrences('<');
    s.removeCharOccurrences('>');
    s.trimWhitespace();
}

// Fills the digits from the right, so short values get leading zeros (7 with width 2 gives "07")
// and digits beyond the width are dropped. The width must not exceed the 12-byte buffer.
[[nodiscard]] bool appendDecimal(uint32_t value, int width, StringBuffer &out) {
    char digits[12];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out.appendN(digits, static_cast<size_t>(width));
}

} // namespace

// Tries the sources in a fixed order and stops at the first that is non-empty after cleaning. When
// none is, the result is still true with an empty path, so callers must check the text as well as
// the return value.
bool Email2::getSmtpReversePath(StringBuffer &out, LogBase &log) {
    out.clear();
    if (!isValid()) return false;
    LogContextExitor ctx(log, "getSmtpReversePath", log.isVerbose());
    const bool verbose = log.isVerbose();
    const char *tag = "fromNothing";
    StringBuffer candidate;
    // The tag changes only on success, so a field that is present but blank, or just "<>", falls
    // through to the next source.
    auto found = [&](const char *source) {
        cleanPath(candidate);
        if (candidate.isEmpty()) return false;
        tag = source;
        return true;
    };
    bool ok = m_header.getMimeFieldUtf8("SVX-Bounce-Address", candidate, log) && found("fromSvxBounceAddr");
    if (!ok) {
        candidate.clear();
        ok = m_header.getMimeFieldUtf8("return-path", candidate, log) && found("fromReturnPath");
    }
    if (!ok) {
        if (m_from && !candidate.setString(m_from->m_addr.getUtf8())) return false;
        ok = found("fromAddr822");
    }
    if (!ok) {
        candidate.clear();
        StringBuffer from;
        if (m_header.getMimeFieldUtf8("from", from, log)) {
            _svEmailAddress *sender = fromAddress();
            if (!sender) return false;
            sender->loadSingleEmailAddr(from.getString(), 0, log);
            if (!candidate.setString(sender->m_addr.getUtf8())) return false;
            ok = found("fromMimeHeader");
        }
    }
    if (!ok) {
        candidate.clear();
        ok = m_header.getMimeFieldUtf8("reply-to", candidate, log) && found("fromReplyTo");
    }
    if (!ok) candidate.clear();
    // Checked once here, after the choice, so it covers every source; a line break in a header
    // value could otherwise end the SMTP command early.
    if (hasControlByte(candidate.getString())) {
        log.logError("invalid email address");
        return false;
    }
    if (verbose) log.logDataSb(tag, candidate);
    return out.setSb(candidate);
}

// Appends to what the caller's array already holds, and on failure leaves the addresses added so
// far.
bool Email2::getRecipientAddressesOfKind(int kind, ExtPtrArraySb &out, const ExtPtrArray *patterns, LogBase &log) {
    if (!isValid()) return false;
    const ExtPtrArray *list = recipientList(kind);
    StringBuffer addr;
    for (int i = 0; i < list->getSize(); ++i) {
        _svEmailAddress *a = static_cast<_svEmailAddress *>(list->elementAt(i));
        if (!a) return false;
        if (!addr.setString(a->m_addr.getUtf8())) return false;
        if (addr.isEmpty()) continue;
        applyReplacementPatterns(patterns, addr);
        // Nothing that could end an SMTP command line goes into RCPT TO.
        if (hasControlByte(addr.getString())) {
            log.logError("invalid email address");
            log.logDataSb("address", addr);
            return false;
        }
        // Compared after the replacement patterns, so two addresses rewritten to the same text
        // yield one entry, at the place of the first.
        if (out.containsString(addr.getString(), true)) continue;
        if (!out.appendString(addr.getString())) return false;
    }
    return true;
}

// The three calls share one array, so an address in both To and Cc is kept once. The first failure
// skips the remaining kinds.
bool Email2::getAllRecipientAddressesA(ExtPtrArraySb &out, const ExtPtrArray *patterns, LogBase &log) {
    LogContextExitor ctx(log, "getAllRecipientAddressesA", log.isVerbose());
    return getRecipientAddressesOfKind(kRecipientTo, out, patterns, log) &&
           getRecipientAddressesOfKind(kRecipientCc, out, patterns, log) &&
           getRecipientAddressesOfKind(kRecipientBcc, out, patterns, log);
}

// Unlike the RCPT TO lists, this takes the stored addresses unchanged: no patterns, no removal of
// duplicates, and null entries are skipped instead of failing.
bool Email2::getRecipientListForQueue(StringBuffer &out) const {
    out.clear();
    if (!isValid()) return false;
    for (int kind : {kRecipientTo, kRecipientCc, kRecipientBcc}) {
        const ExtPtrArray *list = recipientList(kind);
        for (int i = 0; i < list->getSize(); ++i) {
            _svEmailAddress *a = static_cast<_svEmailAddress *>(list->elementAt(i));
            if (!a) continue;
            if ((!out.isEmpty() && !out.appendChar(',')) || !out.append(a->m_addr.getUtf8())) return false;
        }
    }
    return true;
}

bool makeQueueFileName(const SarvikSysTime &t, StringBuffer &out) {
    const uint32_t tick = platform::getTickCount() & 0xFFFFFF;
    platform::sleepMs(1);
    DataBuffer random;
    if (!genRandomBytesDb(4, random)) return false;
    uint32_t counter = g_queueCounter.load();
    uint32_t next;
    // A failed exchange reloads the counter, so the next value is worked out again. Each thread
    // leaves with the old value it replaced, which goes into the name.
    do {
        next = counter >= 999 ? 0 : counter + 1;
    } while (!g_queueCounter.compare_exchange_weak(counter, next));
    StringBuffer tickHex, counterHex;
    // Both hex texts have eight digits. The 24-bit tick needs the last six and the counter, at
    // most 999 or 3e7, the last three, so only zeros are skipped. The date 5 March 2024, 14:07:09
    // starts the name with "e_20240305_140709_".
    return tickHex.appendHex(tick, true, 8) && counterHex.appendHex(counter, true, 8) && out.append("e_") &&
           appendDecimal(t.m_year, 4, out) && appendDecimal(t.m_month, 2, out) && appendDecimal(t.m_day, 2, out) &&
           out.appendChar('_') && appendDecimal(t.m_hour, 2, out) && appendDecimal(t.m_minute, 2, out) &&
           appendDecimal(t.m_second, 2, out) && out.appendChar('_') && out.append(tickHex.getString() + 2) &&
           out.append(counterHex.getString() + 5) && DataBuffer::appendHexWith(random.getData(), 4, false, 0, out) &&
           out.append(".eml");
}

} // namespace sarvik
