// MIME rendering (RFC 2045 section 6, RFC 2046 section 5.1.1, RFC 5321 section 4.5.2): the MIME text
// of a part tree, streamed to an output or built in memory, text bodies converted to the e-mail's
// charset on the way out; the Message-ID (RFC 5322 section 3.6.4) and size estimates.
#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/htmlcharset.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"
#include "sdk/core/output.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimecharset.h"

namespace sarvik {

namespace {

// Bare CR and bare LF become CR LF.
[[nodiscard]] bool appendWithCrlf(const DataBuffer &in, DataBuffer &out) {
    const uint8_t *p = in.getData();
    const uint32_t n = in.getSize();
    // The reserve allows one added byte per 16 of input plus 16, so 1600 bytes reserve 1716. It is
    // a starting size; a text with more bare line ends depends on the checked appends below.
    if (!out.ensureCapacity(static_cast<size_t>(n) + n / 16 + 16)) return false;
    uint32_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // A CR LF pair stays in the pending run that begins at start. In "a\r\nb\nc" the LF at
        // index 4 copies indexes 0 to 3, adds CR LF and sets start to 5; the tail append adds "c".
        // A CR in the last byte counts as bare.
        if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (p[i] != '\r' && p[i] != '\n') continue;
        if (!out.append(p + start, i - start) || !out.append("\r\n", 2)) return false;
        start = i + 1;
    }
    return out.append(p + start, n - start);
}

// A '.' that starts the body or a line is doubled, so no line of the body ends the SMTP DATA.
bool writeDotStuffed(const DataBuffer &body, _svOutput &out, _svIoParams &io, LogBase &log) {
    const uint8_t *p = body.getData();
    const uint32_t n = body.getSize();
    if (n && p[0] == '.' && !out.writeData(".", 1, io, log)) return false;
    uint32_t start = 0;
    // Comparing i + 1 with n, not i with n - 1, keeps the unsigned arithmetic right when the body
    // is empty.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        if (p[i] != '\n' || p[i + 1] != '.') continue;
        // The run goes out including its dot, then the second dot follows. "a\n.b" writes "a\n.",
        // then ".", and the tail write adds "b", giving "a\n..b".
        if (!out.writeData(p + start, i + 2 - start, io, log) || !out.writeData(".", 1, io, log)) return false;
        start = i + 2;
        ++i;
    }
    return out.writeData(p + start, n - start, io, log);
}

bool isAllZero(const DataBuffer &db) {
    for (uint32_t i = 0; i < db.getSize(); ++i)
        if (db.byteAt(i)) return false;
    return true;
}

} // namespace

// A null output selects building in memory: the text then goes to sb, which otherwise stays
// untouched.
bool Email2::writeOut(const StringBuffer &text, StringBuffer &sb, _svOutput *output, _svIoParams &io, LogBase &log) {
    return output ? output->writeSb(text, io, log) : sb.appendSb(text);
}

// Expects HTML already converted to the e-mail's charset. It edits a copy, and html is replaced
// only at the end, so a failed copy leaves the caller's buffer as it was.
bool Email2::processHtmlMeta(DataBuffer &html, LogBase &log) {
    LogContextExitor ctx(log, "processHtmlMeta");
    StringBuffer work;
    if (!work.appendN(html.getData(), html.getSize())) return false;
    _svHtmlHelp::ensureHtmlSkeleton(work);
    StringBuffer meta;
    _svHtmlHelp::getHtmlCharset(work, meta);
    if (!meta.equalsIgnoreCase(getEmailCharsetName())) {
        _svHtmlHelp::removeCharsetMetaTags(work, log);
        _svHtmlHelp::addCharsetMetaTag(work, getEmailCharsetName(), log);
    }
    DataBuffer processed;
    if (!processed.appendSb(work)) return false;
    html.takeFrom(processed);
    return true;
}

// On return bytes points either at m_body or at the caller's converted buffer, so converted has to
// live until the body is written. headerCodePage changes only when the text cannot be converted
// exactly.
bool Email2::chooseRenderBytes(bool isAttachment, DataBuffer &converted, const DataBuffer *&bytes, int &headerCodePage,
                               bool &textLeaf, LogBase &log) {
    bytes = &m_body;
    textLeaf = false;
    const int cp = getEmailCodePage();
    if (isAttachment || !m_contentType.m_mediaType.beginsWithNoCase("text/")) return true;
    textLeaf = true;
    if (log.isVerbose()) log.logDataLong("cp", cp);
    if (cp == 0 || cp == kCodePageUtf8) return true;
    // A us-ascii e-mail writes us-ascii: a text that needs more goes out as UTF-8 and says so.
    if (convertUtf8Exactly(m_body.getData(), m_body.getSize(), cp, converted)) {
        bytes = &converted;
        // UTF-16 is left out because processHtmlMeta edits the HTML as single-byte text, and a tag
        // inserted that way would break up the two-byte units.
        if (m_contentType.m_mediaType.beginsWithNoCase("text/html") && cp != kCodePageUtf16LE && cp != kCodePageUtf16BE)
            return processHtmlMeta(converted, log);
        return true;
    }
    _svCharset utf8;
    utf8.setByCodePage(kCodePageUtf8);
    StringBuffer value;
    // Here bytes still points at the UTF-8 body, so the header must switch as well. The
    // Content-Type field is rewritten before assembleMimeBody fetches the header text; done later,
    // the output would name the wrong charset.
    headerCodePage = kCodePageUtf8;
    return m_contentType.writeHeaderValue(value, utf8, true, true, log) &&
           m_header.replaceMimeFieldUtf8("Content-Type", value.getString(), log);
}

// Rendering can change the part: missing type and encoding fields are filled in and Content-Type
// is rebuilt before the header text is made. dotStuff matters only with an output; text built in
// memory is not stuffed.
bool Email2::assembleMimeBody(StringBuffer &sb, _svOutput *output, bool dotStuff, const char *excludedPrefix,
                              _svIoParams &io, LogBase &log, int depth, bool contentHeadersOnly) {
    if (!isValid()) return false;
    LogContextExitor ctx(log, "assembleMimeBody");
    if (depth > kMaxRenderDepth) {
        log.logError("MIME parts nested too deeply.");
        return false;
    }
    // A signed part goes out exactly as it was signed, or its signature breaks.
    if (m_signedSource) {
        // The kept bytes already contain the part's own header, so this returns before a header is
        // generated, a field is changed or a sub-part is visited.
        if (!output) return sb.appendN(m_signedSource->getData(), m_signedSource->getSize());
        return dotStuff ? writeDotStuffed(*m_signedSource, *output, io, log)
                        : output->writeDb(*m_signedSource, io, log);
    }
    if (log.isVerbose()) {
        log.logDataSb("contentType", m_contentType.m_mediaType);
        log.logDataSb("contentTransferEncoding", m_transferEncoding);
    }
    const bool isAttachment = isEmailAttachment(false, log);
    const StringBuffer &media = m_contentType.m_mediaType;
    bool ok = true;
    // Catches a leaf with eight-bit text whose type or charset is unset. An untyped body holding
    // "é" as UTF-8 becomes text/plain in quoted-printable; an encoding that is already set is
    // kept. A zero byte marks the body as not being text.
    if (!m_dispositionType.equalsIgnoreCase("attachment") && getNumSubParts() == 0 && !m_body.is7bit(0) &&
        !m_body.containsByte(0) && (media.isEmpty() || media.containsNoCase("text/")) &&
        (media.isEmpty() || getEmailCodePage() == 0)) {
        if (media.isEmpty()) ok = setContentType("text/plain", log);
        if (ok && m_transferEncoding.isEmpty()) ok = setTransferEncoding("quoted-printable", log);
    }
    if (media.equals("multipart/alternative")) removeHeaderField("Content-Transfer-Encoding");
    // Has to follow the type changes above and precede getMimeHeader, which would otherwise write
    // the old Content-Type.
    ok = ok && rebuildContentTypeField(log);

    int headerCodePage = getEmailCodePage();
    DataBuffer converted;
    const DataBuffer *bytes = &m_body;
    bool textLeaf = false;
    if (ok && getNumSubParts() == 0)
        ok = chooseRenderBytes(isAttachment, converted, bytes, headerCodePage, textLeaf, log);

    StringBuffer text;
    if (ok) {
        LogContextExitor head(log, "writeMimeHeader");
        // The restriction to content headers applies to the root alone; sub-parts are rendered
        // with their full header. The blank line appended here is the 4 bytes that
        // getMimeSizeEstimate adds per part.
        ok = m_header.getMimeHeader(text, excludedPrefix, headerCodePage, depth == 0 && contentHeadersOnly, log) &&
             text.append("\r\n\r\n");
    }
    if (!ok) {
        log.logError("Out of memory writing the MIME header.");
        return false;
    }
    if (!writeOut(text, sb, output, io, log)) return false;
    // Only a leaf writes its body. For a part with sub-parts, m_body is not written, and the
    // output goes from the header straight to the first boundary.
    if (getNumSubParts() == 0) return getEncodedBody(*bytes, sb, io, log, output, dotStuff, textLeaf);

    const char *boundary = m_contentType.m_boundary.getString();
    for (int i = 0; i < getNumSubParts(); ++i) {
        Email2 *sub = getSubPart(i);
        if (!sub) continue;
        text.clear();
        if (!text.append3("--", boundary, "\r\n") || !writeOut(text, sb, output, io, log)) {
            if (log.isVerbose()) log.logInfo("Failed to write boundary to output.");
            return false;
        }
        if (!sub->assembleMimeBody(sb, output, dotStuff, excludedPrefix, io, log, depth + 1, false)) return false;
        // This line end belongs to the boundary that follows, not to the part, so a signed part
        // keeps exactly its signed bytes. With boundary B, two parts come out as "--B", part,
        // "--B", part, "--B--".
        if (!text.setString("\r\n") || !writeOut(text, sb, output, io, log)) return false;
    }
    text.clear();
    return text.append3("--", boundary, "--\r\n") && writeOut(text, sb, output, io, log);
}

bool Email2::getEncodedBody(const DataBuffer &body, StringBuffer &sb, _svIoParams &io, LogBase &log, _svOutput *output,
                            bool dotStuff, bool normalizeLineEnds) {
    LogContextExitor ctx(log, "getEncodedBody", log.isVerbose());
    if (body.isEmpty()) return true;
    ContentCoding cc;
    // Base64 text contains no '.', so dotStuff is not needed here. The bytes are encoded as
    // stored, before the line-end step further down.
    if (m_transferEncoding.equalsIgnoreCase("base64")) {
        return output ? cc.encodeBase64LinesToOutput(body.getData(), body.getSize(), *output, io, log)
                      : cc.encodeBase64Lines(body.getData(), body.getSize(), sb);
    }
    if (m_transferEncoding.equalsIgnoreCase("quoted-printable")) {
        return output ? cc.encodeQuotedPrintableToOutput(body.getData(), body.getSize(), *output, io, log)
                      : cc.encodeQuotedPrintable(body.getData(), body.getSize(), sb);
    }
    DataBuffer normalized;
    const DataBuffer *src = &body;
    // The copy is made only if a bare line end exists. Attachments and non-text parts arrive with
    // normalizeLineEnds false, since changing their bytes would corrupt them.
    if (normalizeLineEnds && body.hasBareLineEnd()) {
        if (!appendWithCrlf(body, normalized)) {
            log.logError("Out of memory normalizing line ends.");
            return false;
        }
        src = &normalized;
    }
    if (!output) return sb.appendDataBuffer(*src);
    return dotStuff ? writeDotStuffed(*src, *output, io, log) : output->writeDb(*src, io, log);
}

// Takes over the string's memory instead of copying it, so text no longer holds the content
// afterwards, even on failure. Callers must finish reading it first.
bool Email2::keepSignedSource(StringBuffer &text) {
    uint32_t n = 0, capacity = 0;
    char *block = text.detachStringWithCapacity(&n, &capacity);
    m_signedSource.reset(block ? new (std::nothrow) DataBuffer() : nullptr);
    if (!m_signedSource) {
        deleteArray(block);
        return false;
    }
    m_signedSource->takeDataWithCapacity(reinterpret_cast<uint8_t *>(block), n, capacity);
    return true;
}

bool Email2::generateMessageId(LogBase &log, const StringBuffer *addressLiteral) {
    if (!isValid()) return false;
    DataBuffer r;
    // A failed or short draw is retried once. The length check also guards the hex step below,
    // which reads 20 bytes and writes them as 40 digits.
    if (!genRandomBytesDb(20, r) || r.getSize() < 20) {
        r.clear();
        if (!genRandomBytesDb(20, r) || r.getSize() < 20) {
            log.logError("Failed to generate random bytes for email Message-ID");
            return false;
        }
    }
    // Twenty zero bytes are practically impossible from a working generator and would make
    // identifiers collide, so they are drawn again.
    if (isAllZero(r)) {
        r.clear();
        if (!genRandomBytesDb(20, r) || r.getSize() < 20) {
            log.logError("Failed to generate random bytes for email Message-ID.");
            return false;
        }
    }
    StringBuffer host;
    const bool literal = addressLiteral && !addressLiteral->isEmpty();
    // The order is the local domain name, then the caller's address literal, then the computer
    // name. Only the computer name is reduced to alphanumerics; a literal keeps its punctuation.
    if (!getLocalDomainName(host) && !(literal && host.setSb(*addressLiteral))) {
        // Without the host name the identifier still goes out, under "unknown".
        if (!getComputerName(host)) host.clear();
        host.makeAlphanumeric();
        host.trimWhitespace();
    }
    StringBuffer value("<");
    if ((host.isEmpty() && !host.setString("unknown")) ||
        !DataBuffer::appendHexWith(r.getData(), 20, false, 0, value) || !value.append3("@", host.getString(), ">")) {
        log.logError("Out of memory writing the Message-ID.");
        return false;
    }
    return m_header.replaceMimeFieldUtf8("Message-ID", value.getString(), log);
}

uint64_t Email2::getMimeSizeEstimate(LogBase &log) {
    if (!isValid()) return 0;
    if (m_signedSource) return m_signedSource->getSize();
    StringBuffer headerOnly;
    // A message held as header only has no body to measure, so the size comes from its SVZ-Size
    // field; a missing, zero or negative number gives 0.
    if (m_header.getMimeFieldUtf8("SVZ-HeaderOnly", headerOnly, log) && !headerOnly.isEmpty()) {
        StringBuffer size;
        m_header.getMimeFieldUtf8("SVZ-Size", size, log);
        const int n = size.intValue();
        return n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    uint64_t bodySize = m_body.getSize();
    if (m_transferEncoding.equalsIgnoreCase("base64")) {
        // Base64 turns 3 bytes into 4 characters, with a CR LF per 76. A body of 3000 bytes gives
        // e = 4002, then 4002 + 105 + 3 = 4110. Other encodings are counted at the stored size.
        const uint64_t e = (4 * bodySize + 8) / 3;
        bodySize = e + 2 * e / 76 + 3;
    }
    uint64_t total = bodySize + m_header.getHeaderSizeEstimate() + 4;
    const uint64_t boundary = m_contentType.m_boundary.getSize();
    for (int i = 0; i < getNumSubParts(); ++i)
        if (Email2 *sub = getSubPart(i)) total += boundary + sub->getMimeSizeEstimate(log) + 4;
    if (getNumSubParts() > 0) total += boundary + 6;
    return total;
}

uint32_t Email2::getApproxSize() const {
    if (!isValid() || !m_common) return 0;
    uint32_t total = static_cast<uint32_t>(m_header.getNumFields()) * 60 + m_body.getSize();
    for (int i = 0; i < getNumSubParts(); ++i)
        if (Email2 *sub = getSubPart(i)) total += sub->getApproxSize();
    if (m_common->m_sendSigned) total += 2000;
    // Scales by 1.25 after the signature allowance is added: a single part of 6000 bytes, signed
    // and encrypted, gives 8000 and then 10000. The product is 64-bit because total * 100 passes
    // 32 bits from about 43 million.
    if (m_common->m_sendEncrypted) total = static_cast<uint32_t>(static_cast<uint64_t>(total) * 100 / 80);
    return total;
}

bool Email2::fixTransferEncodings(LogBase &log) {
    if (!isValid()) return false;
    const StringBuffer &cte = m_transferEncoding;
    bool ok = true;
    if (!cte.equalsIgnoreCase("quoted-printable") && !cte.equalsIgnoreCase("base64")) {
        const int cp = getEmailCodePage();
        const StringBuffer &media = m_contentType.m_mediaType;
        auto forCodePage = [&] {
            return cp != 0 ? setTransferEncodingForCodePage(cp, log) : setTransferEncoding("quoted-printable", log);
        };
        // HTML gets an encoding by code page even if its body is seven-bit; with us-ascii it is
        // left as it is. Other text is changed only if labelled 8bit or binary, or if it holds
        // eight-bit bytes.
        if (media.equalsIgnoreCase("text/html")) {
            if (cp == 0)
                ok = setTransferEncoding("quoted-printable", log);
            else if (cp != kCodePageUsAscii)
                ok = setTransferEncodingForCodePage(cp, log);
        } else if (media.beginsWithNoCase("text/") || media.isEmpty()) {
            if (cte.equalsIgnoreCase("8bit") || cte.equalsIgnoreCase("binary"))
                ok = forCodePage();
            else if (!m_body.is7bit(0) && !media.beginsWithNoCase("multipart"))
                ok = forCodePage();
        } else if (cte.equalsIgnoreCase("binary")) {
            ok = setTransferEncoding("base64", log);
        }
    }
    // Sub-parts are visited even when this part was already encoded. The first failure ends the
    // walk, leaving the parts before it changed.
    for (int i = 0; ok && i < getNumSubParts(); ++i)
        if (Email2 *sub = getSubPart(i)) ok = sub->fixTransferEncodings(log);
    return ok;
}

} // namespace sarvik
