// HTTP/1.1 request header blocks (RFC 9110, RFC 9112) written from a header in a fixed field order:
// the quick request, the full request and the header of a multipart/form-data part (RFC 7578).
#include <initializer_list>

#include "sdk/core/log.h"
#include "sdk/mime/mimeheader.h"

namespace sarvik {

namespace {

// Writes three layouts of HTTP header lines into a caller's buffer. Each writer first puts out its
// leading names in a fixed order through writeFirstNamed, then walks the list and writes the
// remaining fields in list order, using nameIn to skip the names already dealt with. A leading
// name is therefore written once, from its first field, while other repeated fields all go out.
// The flag ok runs through every step, so nothing more is appended after a failure, though out
// keeps what it already had. No writer adds the blank line that ends a header.
bool nameIn(const MimeField &f, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (f.mfNameEquals(n)) return true;
    return false;
}

// Hands ok back unchanged, so a writer can log and return in one step.
bool reportWriteFailure(bool ok, LogBase &log) {
    if (!ok) log.logError("Out of memory writing the request header.");
    return ok;
}

} // namespace

bool MimeHeader::getMimeHeaderHttp1(StringBuffer &out, const char *verb, int codePage, bool allowGzip,
                                    bool sendContentType, const char *extra, LogBase &log) {
    LogContextExitor ctx(log, "getMimeHeaderHttp1");
    codePage = writeCodePage(codePage);
    bool ok = true;
    for (const char *name : {"User-Agent", "Accept", "Accept-Language"})
        ok = ok && writeFirstNamed(name, out, codePage, false, nullptr, log);
    bool haveEncoding = false;
    ok = ok && writeFirstNamed("Accept-Encoding", out, codePage, false, &haveEncoding, log);
    // A stored Accept-Encoding field wins over allowGzip and the option; these defaults apply when
    // the header has none.
    if (ok && !haveEncoding) {
        if (allowGzip)
            ok = out.append("Accept-Encoding: gzip\r\n");
        else if (log.hasUncommonOption("EmptyAcceptEncoding"))
            ok = out.append("Accept-Encoding: \r\n");
        else
            ok = out.append("Accept-Encoding: *\r\n");
    }
    ok = ok && writeFirstNamed("Referer", out, codePage, false, nullptr, log) && (!extra || out.append(extra));
    for (const char *name : {"Connection", "Upgrade-Insecure-Requests", "DNT"})
        ok = ok && writeFirstNamed(name, out, codePage, false, nullptr, log);
    for (int i = 0; ok && i < getNumFields(); ++i) {
        MimeField *f = getMimeFieldAt(i);
        // Content-Length, Transfer-Encoding and Expect were not written above: naming them here
        // keeps the stored ones out of this header altogether.
        if (!f || nameIn(*f, {"User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Referer", "Connection",
                              "Upgrade-Insecure-Requests", "DNT", "Content-Length", "Transfer-Encoding", "Expect"}))
            continue;
        if (!sendContentType && f->mfNameEquals("Content-Type")) continue;
        // The template may hold credentials of the application's own (a login token).
        ok = writeFieldLine(f, out, codePage, true, log);
    }
    // The stored Content-Length was held back by the loop, so this line does not become a second
    // one.
    if (ok && verb && (StringBuffer(verb).equals("PUT") || StringBuffer(verb).equals("POST")))
        ok = out.append("Content-Length: 0\r\n");
    return reportWriteFailure(ok, log);
}

bool MimeHeader::getMimeHeaderHttp2(StringBuffer &out, int codePage, const HttpPartExclusions &excluded, LogBase &log) {
    LogContextExitor ctx(log, "getMimeHeaderHttp2");
    codePage = writeCodePage(codePage);
    // One list drives both the leading writes and the skip in the loop, so a name added here is
    // neither written twice nor lost. Referer is not in it and goes out at its place in the list.
    const std::initializer_list<const char *> leading = {
        "User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Connection", "Upgrade-Insecure-Requests", "DNT"};
    bool ok = true;
    for (const char *name : leading)
        ok = ok && writeFirstNamed(name, out, codePage, true, nullptr, log);
    for (int i = 0; ok && i < getNumFields(); ++i) {
        MimeField *f = getMimeFieldAt(i);
        if (!f || nameIn(*f, leading)) continue;
        if ((excluded.contentType && f->mfNameEquals("Content-Type")) ||
            (excluded.contentLength && f->mfNameEquals("Content-Length")) ||
            (excluded.expect && f->mfNameEquals("Expect")) ||
            (excluded.transferEncoding && f->mfNameEquals("Transfer-Encoding")) ||
            (excluded.contentEncoding && f->mfNameEquals("Content-Encoding")) ||
            (excluded.contentTransferEncoding && f->mfNameEquals("Content-Transfer-Encoding")))
            continue;
        // A Content-Disposition without a value is dropped rather than written as a bare name.
        if (f->mfNameEquals("Content-Disposition") && f->m_value.isEmpty()) continue;
        ok = writeFieldLine(f, out, codePage, true, log);
    }
    return reportWriteFailure(ok, log);
}

bool MimeHeader::getMimeHeaderHttp3(StringBuffer &out, int codePage, const char *cookies, const char *contentTypeLine,
                                    const char *contentLengthLine, bool expectContinue, LogBase &log) {
    LogContextExitor ctx(log, "getMimeHeaderHttp3");
    codePage = writeCodePage(codePage);
    bool ok = true;
    for (const char *name : {"User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Referer"})
        ok = ok && writeFirstNamed(name, out, codePage, true, nullptr, log);
    // Nothing is added to these lines, so each must bring its own CRLF.
    for (const char *line : {contentTypeLine, contentLengthLine, cookies})
        if (line && *line) ok = ok && out.append(line);
    for (const char *name : {"Cookie", "DNT", "Connection", "Upgrade-Insecure-Requests"})
        ok = ok && writeFirstNamed(name, out, codePage, true, nullptr, log);
    if (expectContinue) ok = ok && out.append("Expect: 100-continue\r\n");
    for (int i = 0; ok && i < getNumFields(); ++i) {
        MimeField *f = getMimeFieldAt(i);
        // The stored Content-Type and Content-Length are held back even when the caller's lines
        // for them are null or empty, so the caller's lines are the sole source of both.
        // Transfer-Encoding is not written at all.
        if (!f || nameIn(*f, {"User-Agent", "Accept", "Accept-Language", "Accept-Encoding", "Referer", "Cookie", "DNT",
                              "Connection", "Upgrade-Insecure-Requests", "Content-Type", "Content-Length",
                              "Transfer-Encoding"}))
            continue;
        // The Expect line above replaces a stored one; without expectContinue the stored field is
        // written like the others.
        if (expectContinue && f->mfNameEquals("Expect")) continue;
        ok = writeFieldLine(f, out, codePage, true, log);
    }
    return reportWriteFailure(ok, log);
}

} // namespace sarvik
