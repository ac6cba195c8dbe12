/*
 * Holds an HTTP request as verb, path, header fields and body data, and both measures and writes
 * its body. Callers set these parts one by one or through a build method; getBodyKind then picks
 * the body form from the content type and the data held, and that kind steers sizing and writing.
 * Multipart bodies come from one routine that either writes or merely counts, and a file item
 * remembers its measured size between the two passes. Header names and values are checked when
 * they are set, and a refusal leaves a flag on the request.
 */
#include "sdk/http/httprequest.h"

#include <cstring>
#include <new>

#include "platform/os/codepage.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/gzip.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/datasource.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/crypto/md5.h"
#include "sdk/http/urlobject.h"
#include "sdk/mime/mimetables.h"

namespace sarvik {

namespace {

// In-memory values of this many bytes or more are logged by their size alone.
constexpr uint32_t kMaxLoggedValue = 1024;
// The most that is read from an uploaded file at once: 150000 bytes go out as 65536, 65536 and
// 18928.
constexpr uint32_t kFilePiece = 65536;

// The charset's code page when the text must be converted from UTF-8 into it; 0 to keep UTF-8.
int paramCodePage(const char *charset) {
    if (!charset || !*charset) return 0;
    StringBuffer name(charset);
    const int codePage = charsetNameToCodePage(name);
    // Code pages under 100 count as unusable, so the text stays UTF-8 instead of failing; 1252 is
    // returned as it is and leads to a conversion.
    return codePage < 100 || codePage == kCodePageUtf8 ? 0 : codePage;
}

bool utf8To(int codePage, const void *bytes, uint32_t n, DataBuffer &out, LogBase &log) {
    // Code page 0 is what paramCodePage returns for no conversion, so it is treated like UTF-8 and
    // the bytes are appended unchanged.
    if (codePage == 0 || codePage == kCodePageUtf8) return out.append(bytes, n);
    EncodingConvert conv;
    return conv.EncConvert(kCodePageUtf8, codePage, static_cast<const uint8_t *>(bytes), n, out, log);
}

// Multipart names and file names are quoted-strings: browsers write these three as escapes.
bool appendFormDataQuoted(const DataBuffer &text, StringBuffer &out) {
    bool ok = out.appendChar('"');
    // The name a"b is written as "a%22b". A bare quote would end the quoted string early, and a
    // bare CR or LF would end the header line.
    for (uint32_t i = 0; ok && i < text.getSize(); ++i) {
        const char c = static_cast<char>(text.byteAt(i));
        ok = c == '"'    ? out.append("%22")
             : c == '\r' ? out.append("%0D")
             : c == '\n' ? out.append("%0A")
                         : out.appendChar(c);
    }
    return ok && out.appendChar('"');
}

bool multipartNameInUtf8(int codePage) {
    // A part header is a line of single bytes, so names in a UTF-16 or UTF-32 charset would put
    // NUL bytes in it; those charsets get UTF-8 names, although the text values are still
    // converted.
    return codePage == kCodePageUtf8 || codePage == 20127 || codePage == 1200 || codePage == 1201 ||
           codePage == 12000 || codePage == 12001;
}

// The bytes of the multipart body go to the output, or are only counted.
class MultipartSink {
public:
    MultipartSink(_svOutput *out, _svIoParams &io, LogBase &log) : m_out(out), m_io(io), m_log(log), m_size(0) {}
    bool put(const void *bytes, uint32_t n, const char *failure) {
        // The count grows before the write and does not depend on there being an output, so a
        // sizing pass and a sending pass add up the same way. After a failed write it includes
        // bytes that did not go out, and is then not used.
        m_size += n;
        if (!m_out || n == 0 || m_out->writeData(bytes, n, m_io, m_log)) return true;
        m_log.logError(failure);
        return false;
    }
    bool putSb(const StringBuffer &sb, const char *failure) { return put(sb.getString(), sb.getSize(), failure); }
    // A binary or file item's data, unchanged.
    bool putItem(HttpRequestItem &item) {
        if (m_out) {
            if (m_log.isVerbose()) m_log.logInfo("Sending unmodified binary file contents to the server.");
            int64_t sent = 0;
            // sent starts at zero for each item, so the log shows this item's bytes while m_size
            // runs on over the whole body.
            const bool ok = item.sendDataToOutput(*m_out, m_log, m_io, sent);
            m_log.logDataInt64("numFileBytesSent", sent);
            m_size += sent;
            return ok;
        }
        bool ok = false;
        // For a file item this call also stores the size in the item, and the later send uses it
        // as the number of bytes to copy.
        m_size += item.getDataSize(m_log, &ok);
        if (!ok) m_log.logError("Cannot read the size of a file to upload.");
        return ok;
    }
    int64_t size() const { return m_size; }

private:
    _svOutput *m_out;
    _svIoParams &m_io;
    LogBase &m_log;
    int64_t m_size;
};

} // namespace

// ---- HttpRequestItem ----

HttpRequestItem *HttpRequestItem::createNewObject() {
    return new (std::nothrow) HttpRequestItem();
}

// A file size of -1 means not measured yet, which keeps it apart from an empty file's 0.
HttpRequestItem::HttpRequestItem() : m_fromFile(false), m_isText(true), m_nameOnly(false), m_fileSize(-1) {
    m_header.m_control.m_httpHeader = true;
}

// Returns the bytes of the value as stored, before any charset conversion, or the current size of
// the file. A failure is told by ok alone, since the 0 returned with it is also the size of an
// empty item.
int64_t HttpRequestItem::getDataSize(LogBase &log, bool *ok) {
    *ok = true;
    if (!m_fromFile) return m_value.getSize();
    const uint64_t size = fileSize64(m_filePath, &log, ok);
    // A failed measurement resets the stored size to -1, so that a later send measures the file
    // again instead of relying on an old number.
    m_fileSize = *ok ? static_cast<int64_t>(size) : -1;
    return *ok ? m_fileSize : 0;
}

bool HttpRequestItem::sendDataToOutput(_svOutput &out, LogBase &log, _svIoParams &io, int64_t &counter) {
    LogContextExitor ctx(log, "sendDataToOutput");
    if (!m_fromFile) {
        // An empty value succeeds without a write call.
        if (m_value.isEmpty() || out.writeData(m_value.getData(), m_value.getSize(), io, log)) {
            counter += m_value.getSize();
            return true;
        }
        log.logError("Failed to write in-memory data to output.");
        return false;
    }
    bool ok = m_fileSize >= 0;
    // A size from an earlier pass is used even when the file has grown since, because the length
    // announced for the body was built from it; the extra bytes are left out. Only an unmeasured
    // item is measured here.
    int64_t remaining = ok ? m_fileSize : getDataSize(log, &ok);
    _svFileDataSource src;
    if (!ok || !src.openDataSourceFile(m_filePath, log)) {
        log.logError("Failed to open source file");
        log.logDataX("filename", m_filePath);
        return false;
    }
    DataBuffer piece;
    // A null buffer means memory ran out: the loop is then skipped with bytes still remaining,
    // which ends in the failure below.
    uint8_t *buf = piece.getAppendPtr(kFilePiece);
    while (buf && remaining > 0) {
        // The request is cut to what remains, so the last piece cannot run past the measured size.
        const uint32_t want = remaining < kFilePiece ? static_cast<uint32_t>(remaining) : kFilePiece;
        uint32_t got = 0;
        bool eof = false;
        if (!src.readSourceBytes(buf, want, &got, &eof, io, 0, log)) break;
        if (got == 0) {
            // The part's size is already counted in the Content-Length: fewer bytes would corrupt the body.
            log.logError("The file became shorter while it was being sent.");
            break;
        }
        if (!out.writeData(buf, got, io, log)) break;
        counter += got;
        remaining -= got;
    }
    // All exits from the loop meet here, and nothing remaining is the one sign of success. An
    // empty file passes too, as its loop never runs.
    if (remaining == 0) return true;
    log.logError("Failed to copy file data to output.");
    return false;
}

// Returns either the item's own value, when it is already in the wanted encoding, or converted,
// which the caller must keep alive while using the result. Null means the conversion failed. An
// empty charset name and "ansi" both select the system's ANSI code page, not UTF-8.
const DataBuffer *HttpRequestItem::getTextValue(const char *charset, DataBuffer &converted, LogBase &log) {
    const StringBuffer name(charset ? charset : "");
    bool ok;
    if (!name.isEmpty() && !name.equalsIgnoreCase("ansi")) {
        if (log.isVerbose()) log.logDataSb("convertToCharset", name);
        StringBuffer lookup(name.getString());
        if (charsetNameToCodePage(lookup) == kCodePageUtf8) return &m_value; // already UTF-8
        EncodingConvert conv;
        ok = conv.convertToCharset(kCodePageUtf8, name, m_value.getData(), m_value.getSize(), converted, log);
    } else {
        if (log.isVerbose()) log.logInfo("Converting utf-8 text to ANSI.");
        const int ansi = platform::getAnsiCodePage();
        // On a system whose ANSI code page is UTF-8 the stored bytes are already right, so no copy
        // is made.
        if (ansi == kCodePageUtf8) return &m_value;
        ok = utf8To(ansi, m_value.getData(), m_value.getSize(), converted, log);
    }
    return ok ? &converted : nullptr;
}

void HttpRequestItem::requestItem(LogBase &log) {
    LogContextExitor ctx(log, "requestItem");
    log.logDataX("name", m_name);
    if (!m_contentType.isEmpty()) log.logDataSb("contentType", m_contentType);
    if (!m_filePath.isEmpty()) log.logDataX("fileOnDisk", m_filePath);
    const bool showValue = m_isText || m_contentType.beginsWith("text");
    if (showValue && !m_fromFile && m_value.getSize() < kMaxLoggedValue) {
        StringBuffer v;
        // The value is a byte buffer without a promised terminator, so it is copied by length into
        // a string for the log.
        if (v.appendN(m_value.getData(), m_value.getSize())) log.logDataSb("value", v);
    } else {
        bool ok = false;
        // For a file item this measures the file, so even logging refreshes the size stored in the
        // item.
        log.logDataInt64("numValueBytes", getDataSize(log, &ok));
    }
}

// ---- HttpRequestData ----

HttpRequestData::HttpRequestData() : m_fileOffset(0), m_fileChunkLength(0), m_bodySize(0), m_bodyFileSize(0) {
    // The array owns its items: removing them deletes them, and pointers handed out by getItem die
    // with them.
    m_items.setOwnsObjects(true);
}

HttpRequestData::~HttpRequestData() {
    m_items.removeAllObjects();
}

bool HttpRequestData::addParam(const char *name, const char *value, bool allowDuplicates, bool nameOnly) {
    const StringBuffer n(name ? name : "");
    const size_t valueLen = value ? std::strlen(value) : 0;
    // Without duplicates, the first item of the same name takes the new value and keeps its place
    // in the order. An empty name matches nothing and is appended as a new item.
    if (!allowDuplicates && !n.isEmpty()) {
        for (int i = 0; i < m_items.getSize(); ++i) {
            HttpRequestItem *item = getItem(i);
            if (!item || !item->m_name.equalsUtf8(n.getString())) continue;
            item->m_value.clear();
            item->m_isText = true;
            item->m_nameOnly = nameOnly;
            return item->m_value.append(value, valueLen);
        }
    }
    HttpRequestItem *item = HttpRequestItem::createNewObject();
    if (!item) return false;
    item->m_nameOnly = nameOnly;
    // The array takes ownership only when appendObject succeeds; a failure in any of these steps
    // leaves the item with this method, which deletes it.
    if (!item->m_name.setFromUtf8(n.getString()) || !item->m_value.append(value, valueLen) ||
        !m_items.appendObject(item)) {
        delete item;
        return false;
    }
    return true;
}

void HttpRequestData::clearParams() {
    m_items.removeAllObjects();
    // The generated text was made from the items just removed, and would otherwise still be sized
    // and sent as a parameter body.
    m_paramsText.clear();
}

HttpRequestItem *HttpRequestData::getItem(int index) const {
    return static_cast<HttpRequestItem *>(m_items.elementAt(index));
}

void HttpRequestData::clearAll() {
    clearParams();
    m_bodyBytes.clear();
    m_bodyFile.clear();
    m_fileOffset = 0;
    m_fileChunkLength = 0;
    m_bodySize = 0;
    m_bodyFileSize = 0;
}

// Appends the text to out and also keeps it in m_paramsText, which is what computeRequestDataSize
// and writeRequestBody use for a parameter body. It must therefore run before those two, and again
// after the items change.
bool HttpRequestData::genParamsText(StringBuffer &out, const char *charset, bool encode, LogBase &log) {
    m_paramsText.clear();
    const int codePage = paramCodePage(charset);
    bool ok = true, first = true;
    for (int i = 0; ok && i < m_items.getSize(); ++i) {
        HttpRequestItem *item = getItem(i);
        // Items without a name are skipped before the separator is handled, so they leave no stray
        // "&" behind.
        if (!item || item->m_name.isEmpty()) continue;
        DataBuffer name, value;
        const StringBuffer &nameUtf8 = item->m_name.getUtf8Sb();
        // Both texts are converted to the charset before encoding, so the percent escapes stand
        // for bytes of that charset: é becomes %E9 in windows-1252 but %C3%A9 in UTF-8.
        ok = utf8To(codePage, nameUtf8.getString(), nameUtf8.getSize(), name, log) &&
             utf8To(codePage, item->m_value.getData(), item->m_value.getSize(), value, log);
        if (!first) ok = ok && m_paramsText.appendChar('&');
        first = false;
        if (!encode) {
            ok = ok && m_paramsText.appendN(name.getData(), name.getSize()) && m_paramsText.appendChar('=') &&
                 m_paramsText.appendN(value.getData(), value.getSize());
            continue;
        }
        StringBuffer n;
        ok = ok && n.appendN(name.getData(), name.getSize());
        n.replaceChar(' ', '+');
        ok = ok && m_paramsText.appendSb(n);
        // A name-only item flag is written as "flag", while an ordinary item with an empty value
        // becomes "flag=". This keeps the form that setFromUrl found in a query.
        if (!(value.isEmpty() && item->m_nameOnly)) ok = ok && m_paramsText.appendChar('=');
        ok = ok && urlEncode(value.getData(), value.getSize(), m_paramsText);
    }
    if (!ok) log.logError("Failed to generate the parameter text.");
    return ok && out.appendSb(m_paramsText);
}

bool HttpRequestData::genUrlEncodedBody(StringBuffer &out, const char *charset, LogBase &log) {
    return genParamsText(out, charset, true, log);
}

bool HttpRequestData::genNameValueBody(StringBuffer &out, const char *charset, LogBase &log) {
    return genParamsText(out, charset, false, log);
}

namespace {

// A name or file name in the part header: UTF-8 for the Unicode and ASCII charsets, else in the
// charset when it converts.
bool appendPartName(const StringBuffer &utf8, int codePage, LogBase &log, StringBuffer &out) {
    DataBuffer name;
    const bool converted =
        !multipartNameInUtf8(codePage) && utf8To(codePage, utf8.getString(), utf8.getSize(), name, log);
    if (!converted) {
        // A failed conversion may have left part of its output in the buffer, so it is emptied
        // before the UTF-8 bytes go in.
        name.clear();
        if (!name.append(utf8.getString(), utf8.getSize())) return false;
    }
    return appendFormDataQuoted(name, out);
}

// The last component of a path; both separators count.
const char *fileNameOf(const char *path) {
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// The part's Content-Type line: the item's type, else for a file the type of its extension.
bool appendPartContentType(HttpRequestItem &item, StringBuffer &head) {
    // A type set on the item wins over the file's extension. An item with neither a type nor a
    // file path gets no Content-Type line at all, and that counts as success.
    StringBuffer type;
    if (!item.m_contentType.isEmpty()) {
        if (!type.setSb(item.m_contentType)) return false;
    } else if (!item.m_filePath.isEmpty()) {
        const char *name = fileNameOf(item.m_filePath.getUtf8());
        if (!contentTypeForFilenameBoth(name, type)) return false;
        // An extension without a known type falls back to plain binary data, so a file part always
        // names a type.
        if (type.isEmpty() && !type.setString("application/octet-stream")) return false;
    }
    return type.isEmpty() || head.append3("Content-Type: ", type.getString(), "\r\n");
}

} // namespace

bool HttpRequestData::partHead(HttpRequestItem &item, int codePage, bool upsBinary, ProgressMonitor *writingPm,
                               StringBuffer &head, LogBase &log) {
    // For boundary B, name f and file /up/a.txt the head begins "--B", then "Content-Disposition:
    // form-data; name="f"; filename="a.txt"" on the next line. The directory part of the path is
    // not sent.
    bool ok = head.append3("--", m_boundary.getString(), "\r\n");
    // A Content-Disposition set on the item replaces the generated one completely, including the
    // name and file name; it is written with the item's other fields further down.
    if (ok && !item.m_header.hasField("Content-Disposition", log)) {
        ok = head.append("Content-Disposition: form-data");
        if (ok && !item.m_name.isEmpty()) {
            log.logDataSb("name", item.m_name.getUtf8Sb());
            ok = head.append("; name=") && appendPartName(item.m_name.getUtf8Sb(), codePage, log, head);
        }
        if (ok && !item.m_filePath.isEmpty()) {
            const StringBuffer fileName(fileNameOf(item.m_filePath.getUtf8()));
            log.logDataSb("filename", fileName);
            // writingPm is null during a sizing pass, so the upload is reported only when it is
            // really written.
            if (writingPm) writingPm->progressInfo("UploadFilename", item.m_filePath.getUtf8());
            ok = head.append("; filename=") && appendPartName(fileName, codePage, log, head);
        }
        ok = ok && head.append("\r\n");
    }
    ok = ok && appendPartContentType(item, head);
    if (ok && item.m_header.getNumFields() > 0) {
        HttpPartExclusions excluded;
        // The type has just been written and the length follows below from a measurement, so
        // copying these fields from the item would put them in the head twice.
        excluded.contentType = excluded.contentLength = excluded.expect = excluded.transferEncoding = true;
        ok = item.m_header.getMimeHeaderHttp2(head, kCodePageUtf8, excluded, log);
    }
    // A Content-Length set on the item only asks for the line to be present; its number is ignored
    // and the measured size is written instead.
    if (ok && item.m_header.hasField("Content-Length", log)) {
        bool sized = false;
        const int64_t size = item.getDataSize(log, &sized);
        ok = sized && head.append("Content-Length: ") && head.appendInt64(size) && head.append("\r\n");
    }
    if (ok && upsBinary) {
        (void)head.replaceFirstOccurrence("Content-Length", "Content-length", false);
        (void)head.replaceFirstOccurrence("Content-Type", "Content-type", false);
    }
    return ok && head.append("\r\n");
}

// With a null output the body is only counted, and the total is left in m_bodySize; with an output
// the same steps write it. A null charset or boundary keeps the one stored by an earlier call,
// which is how writeRequestBody reuses the boundary already announced in the request head.
bool HttpRequestData::genMultipartFormData(const char *charset, const char *boundary, _svOutput *out, _svIoParams &io,
                                           LogBase &log) {
    LogContextExitor ctx(log, "genMultipartFormData");
    m_bodySize = 0;
    if (m_items.getSize() == 0) {
        m_bodySize = m_bodyBytes.getSize();
        return true;
    }
    if ((charset && !m_charset.setString(charset)) || (boundary && !m_boundary.setString(boundary))) return false;
    StringBuffer charsetName;
    if (!charsetName.setSb(m_charset)) return false;
    charsetName.trimWhitespace();
    charsetName.toLowerCase();
    // Without a charset the part names are written in UTF-8, while the text values go to
    // getTextValue with an empty name and so end up in the ANSI code page.
    int codePage = kCodePageUtf8;
    if (!charsetName.isEmpty()) {
        StringBuffer lookup(charsetName.getString());
        codePage = charsetNameToCodePage(lookup);
    }
    // A single item of this type changes the spelling of the field names in the heads of all
    // parts, so the items are scanned before the first head is built.
    bool upsBinary = false;
    for (int i = 0; i < m_items.getSize(); ++i) {
        HttpRequestItem *item = getItem(i);
        upsBinary = upsBinary || (item && item->m_contentType.equals("application/x-ups-binary"));
    }

    MultipartSink sink(out, io, log);
    for (int i = 0; i < m_items.getSize(); ++i) {
        HttpRequestItem *item = getItem(i);
        if (!item) continue;
        LogContextExitor ictx(log, "requestParam");
        StringBuffer head;
        // Sizing measures a file item here, and the send later copies exactly that many bytes.
        ProgressMonitor *pm = out ? io.getProgressMonitor() : nullptr;
        if (!partHead(*item, codePage, upsBinary, pm, head, log)) return false;
        if (pm) pm->progressInfo("SubPartHeader", head.getString());
        if (!sink.putSb(head, "Failed to send HTTP sub-header to output.")) return false;
        // Only text held in memory is converted to the charset. Binary values and files go out
        // byte for byte, even when a file holds text.
        if (item->m_isText && !item->m_fromFile) {
            DataBuffer converted;
            const DataBuffer *value = item->getTextValue(charsetName.getString(), converted, log);
            if (!value) {
                log.logError("Failed to load HTTP item data from file.");
                return false;
            }
            if (log.isVerbose()) log.logInfo("this item is utf-8 text...");
            if (!sink.put(value->getData(), value->getSize(), "Failed to send HTTP item text body to output."))
                return false;
        } else if (!sink.putItem(*item)) {
            return false;
        }
        // This line break belongs to the boundary that follows, not to the value, so a receiver
        // does not count it as part of the data.
        if (!sink.put("\r\n", 2, "Failed to send HTTP item text body to output.")) return false;
    }
    StringBuffer last;
    // The two extra hyphens mark the end of the body: boundary B closes with "--B--".
    if (!last.append3("--", m_boundary.getString(), "--\r\n") ||
        !sink.putSb(last, "Failed to send final boundary string to output."))
        return false;
    // The stored size is set only after everything succeeded; a failed pass leaves the 0 from the
    // start.
    m_bodySize = sink.size();
    return true;
}

// Adds up the parts without building the body. With a 10-character boundary, one text item named a
// with the value hello takes 14 for the boundary line, 44 for the head, 5 for the value and 2 for
// the line break; the closing line takes 16, so the total is 81. Names and values are counted in
// UTF-8 and the items' extra header fields are not counted, hence an estimate.
int64_t HttpRequestData::estimateMultipartSize(LogBase &log) {
    const int64_t boundaryLine = 2 + static_cast<int64_t>(m_boundary.getSize()) + 2;
    int64_t size = 0;
    for (int i = 0; i < m_items.getSize(); ++i) {
        HttpRequestItem *item = getItem(i);
        if (!item) continue;
        StringBuffer head;
        bool ok = head.append("Content-Disposition: form-data");
        if (!item->m_name.isEmpty()) {
            if (log.isVerbose()) log.logDataX("itemName", item->m_name);
            ok = ok && head.append("; name=") && appendPartName(item->m_name.getUtf8Sb(), kCodePageUtf8, log, head);
        }
        if (!item->m_filePath.isEmpty()) {
            const StringBuffer fileName(fileNameOf(item->m_filePath.getUtf8()));
            if (log.isVerbose()) log.logDataSb("itemFileName", fileName);
            ok = ok && head.append("; filename=") && appendPartName(fileName, kCodePageUtf8, log, head);
        }
        ok = ok && head.append("\r\n") && appendPartContentType(*item, head) && head.append("\r\n");
        bool sized = false;
        const int64_t dataSize = item->getDataSize(log, &sized);
        if (log.isVerbose()) log.logDataInt64("itemSize", dataSize);
        if (ok) size += boundaryLine + head.getSize() + dataSize + 2;
    }
    // The closing line is a boundary line with two more hyphens.
    return size + boundaryLine + 2;
}

// A chunk length of 0 means the rest of the file: in a file of 1000 bytes, offset 400 with length
// 0 gives 600. Offset 400 with length 700 would end at 1100 and is refused. The file is measured
// on each call, so a file that shrank since the range was set is noticed.
bool HttpRequestData::bodyFileSendSize(int64_t &size, LogBase &log) {
    bool ok = false;
    const int64_t fileSize = static_cast<int64_t>(fileSize64(m_bodyFile, &log, &ok));
    if (!ok) return false;
    if (m_fileOffset < 0 || m_fileChunkLength < 0 || m_fileOffset + m_fileChunkLength > fileSize) {
        log.logError("The file range to send lies outside the file.");
        log.logDataInt64("fileSize", fileSize);
        return false;
    }
    size = m_fileChunkLength ? m_fileChunkLength : fileSize - m_fileOffset;
    return true;
}

bool HttpRequestData::writeRequestBody(int bodyKind, _svOutput &out, _svIoParams &io, LogBase &log) {
    LogContextExitor ctx(log, "genRequestBody");
    if (log.isVerbose()) log.logDataLong("rqdType", bodyKind);
    // A parameter body is sent from the text generated earlier, not from the items. A kind without
    // a case, such as no body, writes nothing and succeeds.
    switch (bodyKind) {
    case kBodyMultipartForm:
    case kBodyMultipartOther:
        return genMultipartFormData(nullptr, nullptr, &out, io, log);
    case kBodyBytes:
        return out.writeDb(m_bodyBytes, io, log);
    case kBodyFile: {
        int64_t size = 0;
        _svFileDataSource src;
        // The range is checked before the file is opened, and exactly the checked number of bytes
        // is copied from the offset, so the length agrees with what computeRequestDataSize reports
        // for an unchanged file.
        return bodyFileSendSize(size, log) && src.openDataSourceFile(m_bodyFile, log) &&
               src.seekAbsolute(static_cast<uint64_t>(m_fileOffset), log) &&
               src.copyNToOutputIo(out, static_cast<uint64_t>(size), io, 0, log);
    }
    case kBodyParams:
        return out.writeSb(m_paramsText, io, log);
    default:
        return true;
    }
}

bool HttpRequestData::genRequestBody(int bodyKind, DataBuffer &out, _svIoParams &io, LogBase &log) {
    // The body goes through the same writer as a real send, with memory as its output, so both
    // give the same bytes for the same data.
    OutputDataBuffer sink(&out);
    return writeRequestBody(bodyKind, sink, io, log);
}

// A kind that names a body form settles the answer. For other kinds the data decides, in the order
// body bytes, parameter text, items and body file, each step applying only if the ones before it
// found nothing to measure.
int64_t HttpRequestData::computeRequestDataSize(int bodyKind, LogBase &log) {
    LogContextExitor ctx(log, "computeRequestDataSize");
    auto info = [&log](const char *text) {
        if (log.isVerbose()) log.logInfo(text);
    };
    if (bodyKind == kBodyMultipartForm || bodyKind == kBodyMultipartOther) {
        info(bodyKind == kBodyMultipartForm ? "Request is multipart/form.." : "Request is multipart/*..");
        return estimateMultipartSize(log);
    }
    if (bodyKind == kBodyBytes || (bodyKind != kBodyFile && bodyKind != kBodyParams && m_items.getSize() == 0 &&
                                   m_paramsText.isEmpty() && !m_bodyBytes.isEmpty())) {
        info("Request body is in a memory buffer..");
        log.logDataUint("bodySize", m_bodyBytes.getSize());
        return m_bodyBytes.getSize();
    }
    if (bodyKind == kBodyParams || (bodyKind != kBodyFile && m_items.getSize() == 0 && !m_paramsText.isEmpty())) {
        info("Request data contains encoded items..");
        return m_paramsText.getSize();
    }
    if (bodyKind != kBodyFile && m_items.getSize() > 0) {
        info("Request is multipart/form...");
        return estimateMultipartSize(log);
    }
    if (bodyKind == kBodyFile || !m_bodyFile.isEmpty()) {
        info("Request body streamed from a file...");
        log.logDataInt64("fileOffset", m_fileOffset);
        log.logDataInt64("fileChunkSize", m_fileChunkLength);
        int64_t size = 0;
        // A file that cannot be read or a range outside it is logged by the callee and counts as 0
        // here.
        return bodyFileSendSize(size, log) ? size : 0;
    }
    if (bodyKind != kBodyNone) {
        log.logError("Undefined request type.");
        log.logDataLong("requestType", bodyKind);
    }
    return 0;
}

void HttpRequestData::requestParams(LogBase &log) {
    LogContextExitor ctx(log, "requestParams");
    for (int i = 0; i < m_items.getSize(); ++i)
        if (HttpRequestItem *item = getItem(i)) item->requestItem(log);
}

// ---- _svHttpRequest ----

_svHttpRequest::_svHttpRequest()
    : m_verb("GET"), m_httpVersion("1.1"), m_path("/"), m_sendCharset(false), m_contentTypeAlways(false),
      m_originallySetFromUrl(false), m_refusedField(false) {
    m_header.m_control.m_httpHeader = true;
    (void)codePageToCharsetName(platform::getAnsiCodePage(), m_charset); // a short name: fits the inline buffer
    // The system's ANSI charset is the starting value, which buildTextRequest replaces with the
    // one for its text.
    m_charset.toLowerCase();
}

_svHttpRequest::~_svHttpRequest() = default;

void _svHttpRequest::setVerb(const char *verb) {
    // A failed copy is turned into an empty verb, which then becomes GET like a blank one, so an
    // old verb does not survive a failed change.
    if (!m_verb.setString(verb)) m_verb.clear();
    m_verb.trimWhitespace();
    if (m_verb.isEmpty()) (void)m_verb.setString("GET");
}

void _svHttpRequest::setPath(const char *path) {
    if (!m_path.setString(path)) m_path.clear();
    m_path.trimWhitespace();
    if (m_path.isEmpty()) {
        (void)m_path.setString("/");
        return;
    }
    // Backslashes are turned round only when the path starts with one: \a\b becomes /a/b, while
    // /a\b stays as given. A path without a leading slash gets one, so a/b becomes /a/b.
    if (m_path.charAt(0) == '\\') m_path.replaceChar('\\', '/');
    if (m_path.charAt(0) != '/' && !m_path.prepend("/")) m_path.clear();
}

// Host and Content-Type are kept in members of their own, apart from the other fields, and
// removeHeaderField and hasHeaderField follow the same split. There is no return value: a refused
// field is logged and recorded in m_refusedField.
void _svHttpRequest::setHeaderField(const char *name, const char *value, bool allowEmpty, LogBase &log) {
    if (!name) return;
    // Names are copied only to trim them: most come without white space around them.
    StringBuffer trimmed;
    const size_t nameLength = std::strlen(name);
    if (nameLength && (isWhite(name[0]) || isWhite(name[nameLength - 1]))) {
        (void)trimmed.append(name);
        trimmed.trimWhitespace();
        name = trimmed.getString();
    }
    if (!value) value = "";
    // The check sees the trimmed name, so " X-Id " is accepted as X-Id but "X Id" is refused. A
    // line break in the value would end the field's line and turn the rest into a header line of
    // its own.
    if (!isHttpToken(name) || !isSafeHeaderValue(value)) {
        log.logError("A header field name or value may not contain CR, LF, NUL or other control characters.");
        log.logDataStr("fieldName", name);
        m_refusedField = true;
        return;
    }
    if (strICmpNullSafe(name, "Host") == 0) {
        (void)m_hostOverride.setString(value);
    } else if (strICmpNullSafe(name, "Content-Type") == 0) {
        (void)m_contentType.setString(value);
    } else if (strICmpNullSafe(name, "Content-Length") != 0) {
        // A Content-Length does not reach this branch and is dropped without a message, since the
        // length comes from the body. For other fields a blank value removes the field unless
        // allowEmpty asks for an empty one.
        if (*skipWhite(value) == 0 && !allowEmpty) {
            m_header.removeMimeField(name, true);
            return;
        }
        // The field is replaced rather than added, so setting it twice leaves the later value.
        if (!m_header.replaceMimeFieldEx(name, value, false, allowEmpty, log))
            log.logError("Failed to set a request header field.");
    }
}

void _svHttpRequest::removeHeaderField(const char *name) {
    const StringBuffer n(name);
    if (n.equalsIgnoreCase("Host"))
        m_hostOverride.clear();
    else if (n.equalsIgnoreCase("Content-Type"))
        m_contentType.clear();
    else
        m_header.removeMimeField(name, true);
}

bool _svHttpRequest::hasHeaderField(const char *name, LogBase &log) const {
    const StringBuffer n(name);
    // These two count as present only when they hold text, so one set to an empty value is
    // reported as missing.
    if (n.equalsIgnoreCase("Host")) return !m_hostOverride.isEmpty();
    if (n.equalsIgnoreCase("Content-Type")) return !m_contentType.isEmpty();
    return m_header.hasField(name, log);
}

bool _svHttpRequest::addParam(const char *name, const char *value) {
    StringBuffer n(name ? name : "");
    n.trimWhitespace();
    // White space inside the name goes too, not only at its ends: "first name" becomes
    // "firstname". The value is left as it is, and a repeated name adds another item.
    for (char c : {' ', '\n', '\r', '\t'})
        n.removeCharOccurrences(c);
    return m_data.addParam(n.getString(), value, true, false);
}

bool _svHttpRequest::addFileItem(const char *name, const char *filePath, const char *contentType, LogBase &log) {
    // A null content type passes this check and is stored as empty, which later lets the file's
    // extension decide. The file itself is not looked at here, so a missing file shows only when
    // the body is sized or sent.
    if (!filePath || !*filePath || !isSafeHeaderValue(contentType)) {
        log.logError("A file item needs a path and a content type without control characters.");
        m_refusedField = true;
        return false;
    }
    HttpRequestItem *item = HttpRequestItem::createNewObject();
    if (!item) return false;
    item->m_isText = false;
    item->m_fromFile = true;
    // Until the array accepts the item it belongs to this method and is deleted on failure.
    if (!item->m_name.setFromUtf8(name ? name : "") || !item->m_filePath.setFromUtf8(filePath) ||
        !item->m_contentType.setString(contentType ? contentType : "") || !m_data.m_items.appendObject(item)) {
        delete item;
        return false;
    }
    return true;
}

bool _svHttpRequest::addItemHeader(const char *itemName, const char *fieldName, const char *value, LogBase &log) {
    if (!isHttpToken(fieldName) || !isSafeHeaderValue(value)) {
        log.logError("A header field name or value may not contain CR, LF, NUL or other control characters.");
        m_refusedField = true;
        return false;
    }
    // The search runs from the end, so among items of the same name the field goes to the one
    // added last. Call this straight after adding the item it is meant for.
    for (int i = m_data.getNumParams() - 1; i >= 0; --i) {
        HttpRequestItem *item = m_data.getItem(i);
        if (item && item->m_name.equalsUtf8(itemName ? itemName : ""))
            return item->m_header.replaceMimeFieldEx(fieldName, value ? value : "", false, true, log);
    }
    log.logError("No request item of that name.");
    return false;
}

bool _svHttpRequest::setBodyFileRange(const char *filePath, int64_t offset, int64_t length, LogBase &log) {
    // Only the sign of the range is checked now; whether it fits in the file is decided in
    // bodyFileSendSize, when the file is measured.
    if (!filePath || !*filePath || offset < 0 || length < 0) {
        log.logError("A body file needs a path and a range that is not negative.");
        return false;
    }
    // Body bytes take precedence over a body file in getBodyKind, so leftover bytes would be sent
    // in place of the file.
    m_data.m_bodyBytes.clear();
    m_data.m_fileOffset = offset;
    m_data.m_fileChunkLength = length;
    return m_data.m_bodyFile.setFromUtf8(filePath);
}

// With keepQuery the query stays in the path; otherwise the path is set alone and the query is
// taken apart into parameters. The result is true even for a URL that cannot be parsed, in which
// case the path and the parameters stay as they were.
bool _svHttpRequest::setFromUrl(const char *url, bool keepQuery, bool clearParams, LogBase &log) {
    m_originallySetFromUrl = true;
    if (keepQuery) {
        UrlObject u;
        if (u.urlObject_loadUrl(url, log)) (void)setPathFromUrl(u);
        return true;
    }
    StringBuffer host, login, password, path, query, fragment;
    int port = 80;
    bool ipv6 = false;
    password.setSecure(true);
    if (!SarvikUrl::crackUrl(url, host, &port, login, password, path, query, fragment, &ipv6, &log)) return true;
    // Old parameters are cleared only after the URL has been parsed, so a bad URL does not cost
    // the request its data.
    if (clearParams) m_data.clearParams();
    setPath(path.getString());
    ExtPtrArraySb pieces;
    pieces.setOwnsObjects(true);
    if (!query.split(pieces, '&', true, true)) return true;
    for (int i = 0; i < pieces.getSize(); ++i) {
        StringBuffer *piece = pieces.sbAt(i);
        if (!piece) continue;
        StringBuffer name, value;
        // The query a=1&b gives the item a with the value 1 and the name-only item b, which
        // genParamsText later writes without an equals sign.
        const bool hasEquals = piece->containsChar('=');
        if (hasEquals) {
            (void)piece->splitAtFirstChar('=', name, value);
        } else if (!name.setSb(*piece)) {
            continue;
        }
        // Decoding yields raw bytes, which need a terminator before addParam can read them as C
        // strings. A piece that does not decode is left out and the others are still added.
        DataBuffer n, v;
        if (!urlDecodeAppend(name.getString(), n) || !urlDecodeAppend(value.getString(), v) ||
            !n.ensureNulTerminated() || !v.ensureNulTerminated())
            continue;
        (void)m_data.addParam(reinterpret_cast<const char *>(n.getData()), reinterpret_cast<const char *>(v.getData()),
                              true, !hasEquals);
    }
    return true;
}

void _svHttpRequest::removeDigestAuthorization(LogBase &log) {
    StringBuffer auth;
    if (!m_header.getMimeFieldUtf8("Authorization", auth, log)) return;
    auth.trimWhitespace();
    // A digest answer is computed for one request and one server nonce, so it does not carry over
    // to the next. Basic, bearer and other schemes stay in place.
    if (auth.beginsWithNoCase("Digest")) m_header.removeMimeField("Authorization", true);
}

void _svHttpRequest::httpRequest(LogBase &log) {
    LogContextExitor ctx(log, "httpRequest");
    log.logDataSb("httpVersion", m_httpVersion);
    log.logDataSb("verb", m_verb);
    log.logDataSb("path", m_path);
    log.logDataSb("contentType", m_contentType);
    log.logDataSb("charset", m_charset);
    log.logDataBool("sendCharset", m_sendCharset);
    StringBuffer fields;
    if (m_header.getMimeHeader(fields, nullptr, kCodePageUtf8, false, log)) log.logDataSb("mimeHeader", fields);
    m_data.requestParams(log);
}

void _svHttpRequest::setBodyBytes(const DataBuffer &bytes) {
    m_data.m_bodyBytes.clear();
    // A copy that fails leaves an empty body rather than a truncated one.
    if (!m_data.m_bodyBytes.appendDb(bytes)) m_data.m_bodyBytes.clear();
}

bool _svHttpRequest::setBodyFromText(XString &text, const char *charset, LogBase &log) {
    _svCharset cs;
    // The charset is looked up before the old body is cleared, so an unknown name leaves the
    // request as it was.
    if (!cs.setByName(charset)) {
        log.logError("Unknown charset.");
        log.logDataStr("charset", charset);
        return false;
    }
    m_data.m_bodyBytes.clear();
    const bool ok = ClsBase::getTextInCharset(cs, text, m_data.m_bodyBytes, false, false, false, log);
    m_data.m_bodyBytes.setSecure(false); // a body, not a secret: no wipe on every copy
    return ok;
}

bool _svHttpRequest::hasMimeBody_fsize(LogBase &log) {
    const bool hasBytes = !m_data.m_bodyBytes.isEmpty();
    const bool hasParams = m_data.getNumParams() > 0;
    // For these verbs only body bytes make a body, and only when there are no parameters; a body
    // file is not considered. A GET with parameters therefore reports no body.
    if (m_verb.equalsIgnoreCase("GET") || m_verb.equalsIgnoreCase("HEAD") || m_verb.equalsIgnoreCase("DELETE"))
        return hasBytes && !hasParams;
    if (hasBytes || hasParams) return true;
    if (m_data.m_bodyFile.isEmpty()) return false;
    LogContextExitor ctx(log, "hasMimeBody_fsize");
    bool ok = false;
    const uint64_t size = fileSize64(m_data.m_bodyFile, &log, &ok);
    // An empty or unreadable file counts as no body.
    return ok && size > 0;
}

int _svHttpRequest::getBodyKind(bool authOnly, LogBase &log) {
    if (authOnly) return kBodyNone;
    // The multipart types are tested before the check for a body, so the content type alone makes
    // the request multipart, whatever the verb.
    if (m_contentType.containsNoCase("multipart/form-data")) return kBodyMultipartForm;
    if (m_contentType.beginsWithNoCase("multipart/")) return kBodyMultipartOther;
    if (!hasMimeBody_fsize(log)) return kBodyNone;
    // Bytes win over a file, and a readable file wins over parameters. A POST with both parameters
    // and a body file sends the file, and falls back to the parameters when the file cannot be
    // measured.
    if (!m_data.m_bodyBytes.isEmpty()) return kBodyBytes;
    if (m_data.m_bodyFile.isEmpty()) return kBodyParams;
    bool ok = false;
    (void)fileSize64(m_data.m_bodyFile, &log, &ok);
    return ok ? kBodyFile : kBodyParams;
}

bool _svHttpRequest::setBodyCompressed(const DataBuffer &plain, LogBase &log) {
    DataBuffer packed;
    // The result is built in a separate buffer, and the old body and the Content-Encoding field
    // are touched only once compression has succeeded. plain must not be m_bodyBytes itself, which
    // is cleared below.
    if (!gzipData(plain, 6, packed, log, nullptr)) {
        log.logError("Gzip of HTTP body failed.");
        return false;
    }
    m_data.m_bodyBytes.clear();
    m_data.m_bodyBytes.takeFrom(packed);
    setHeaderField("Content-Encoding", "gzip", false, log);
    return true;
}

bool _svHttpRequest::setPathFromUrl(const UrlObject &url) {
    StringBuffer path;
    if (!url.appendPathAndQuery(path)) return false;
    setPath(path.getString());
    return true;
}

bool _svHttpRequest::buildTextRequest(const char *verb, const UrlObject &url, XString &text, const char *charset,
                                      const char *contentType, bool addMd5, bool gzip, LogBase &log) {
    LogContextExitor ctx(log, "buildTextRequest");
    setVerb(verb);
    if (!m_charset.setString(charset) || !m_contentType.setString(contentType)) return false;
    // The text becomes bytes in the charset first, because the digest and the compression both
    // work on m_bodyBytes.
    if (!setBodyFromText(text, charset, log)) return false;
    if (addMd5) {
        StringBuffer md5;
        if (!computeContentMd5(m_data.m_bodyBytes, md5)) return false;
        setHeaderField("Content-MD5", md5.getString(), false, log);
    }
    if (gzip && !m_data.m_bodyBytes.isEmpty()) {
        // The bytes are moved out before compressing, since setBodyCompressed clears m_bodyBytes
        // before it stores its result.
        DataBuffer plain;
        plain.takeFrom(m_data.m_bodyBytes);
        if (!setBodyCompressed(plain, log)) return false;
    }
    return setPathFromUrl(url);
}

// An uncompressed body from memory is borrowed from bytes, so the caller must keep that buffer
// alive and unchanged until the request has been sent. A body file takes precedence over bytes
// when both are given.
bool _svHttpRequest::buildBinaryRequest(const char *verb, const UrlObject &url, const char *bodyFile,
                                        const DataBuffer &bytes, const char *contentType, bool addMd5, bool gzip,
                                        LogBase &log) {
    LogContextExitor ctx(log, "buildBinaryRequest");
    setVerb(verb);
    if (!m_contentType.setString(contentType)) return false;
    if (!m_contentType.isEmpty()) m_contentTypeAlways = true;
    const bool fromFile = bodyFile && *bodyFile;
    // The digest is made only for bytes in memory; for a file no Content-MD5 field is set here.
    if (addMd5 && !fromFile) {
        StringBuffer md5;
        if (!computeContentMd5(bytes, md5)) return false;
        setHeaderField("Content-MD5", md5.getString(), false, log);
    }
    // This also matters for a file body, because bytes left from an earlier build would be
    // preferred to the file when the request is sent.
    m_data.m_bodyBytes.clear();
    if (fromFile) {
        // A file is streamed as it is, never compressed.
        if (!m_data.m_bodyFile.setFromUtf8(bodyFile)) return false;
    } else if (gzip && !bytes.isEmpty()) {
        if (!setBodyCompressed(bytes, log)) return false;
    } else {
        // Large bodies are not copied: the request only reads them.
        m_data.m_bodyBytes.borrowData(bytes.getData(), bytes.getSize());
    }
    return setPathFromUrl(url);
}

bool computeContentMd5(const DataBuffer &bytes, StringBuffer &out) {
    uint8_t digest[16];
    _svMd5 md5;
    md5.digestDb(bytes, digest);
    // The previous text is replaced. The 16 digest bytes always give 24 Base64 characters, the
    // last two being padding.
    out.clear();
    return out.appendBase64(digest, sizeof digest);
}

namespace {

// The tchar table, built once: every field name of every request is checked byte by byte.
struct TokenChars {
    bool allowed[256] = {};
    TokenChars() {
        // The range 0x21 to 0x7e leaves out the space, the control characters and the bytes from
        // 0x7f up, which keep their initial false. Of its 94 characters the 17 separators below
        // are taken out again, leaving 77.
        for (int c = 0x21; c < 0x7f; ++c)
            allowed[c] = true;
        for (const char *d = "\"(),/:;<=>?@[\\]{}"; *d; ++d)
            allowed[static_cast<uint8_t>(*d)] = false;
    }
};

} // namespace

bool isHttpTokenChar(uint8_t c) {
    // The table is built on the first call, and the language makes that initialisation happen once
    // even when several threads arrive together. An 8-bit index cannot leave its 256 entries.
    static const TokenChars kTokenChars;
    return kTokenChars.allowed[c];
}

bool isHttpToken(const char *text) {
    // A field needs a name, so null and empty text are refused, unlike in isSafeHeaderValue, where
    // they pass.
    if (!text || !*text) return false;
    for (const char *p = text; *p; ++p)
        if (!isHttpTokenChar(static_cast<uint8_t>(*p))) return false;
    return true;
}

bool isSafeHeaderValue(const char *text) {
    for (const char *p = text ? text : ""; *p; ++p) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail the test as control characters. With it, UTF-8 text passes, as does a tab.
        const uint8_t c = static_cast<uint8_t>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

} // namespace sarvik
