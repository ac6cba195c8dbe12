/*
 * Maps version numbers and content types to log text, and protocol-version codes to the window of
 * minors a client accepts. The data sits in constant tables, so the functions keep no state and
 * can be called in any order. The text helpers ignore failed appends, since their output is for
 * the log; the window is returned by value.
 */
#include "sdk/tls/tlsversions.h"

#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

// Indexed by the minor version, so the order must follow TlsMinorVersion: entry 3 is TLS 1.2.
const char *const kVersionNames[] = {"SSL 3.0", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"};

struct CodeRow {
    int code;
    TlsVersionWindow window;
};

// After the text come helloMinor, minMinor, maxMinor, exact and tls13: code 332 accepts minors 2
// to 4. Rows that reach TLS 1.3 still have helloMinor 3, because that protocol keeps the hello's
// version field at TLS 1.2 and negotiates in an extension.
const CodeRow kCodes[] = {
    {30, {"SSL 3.0 exact", 0, 0, 0, true, false}},      {31, {"TLS 1.0 exact", 1, 1, 1, true, false}},
    {32, {"TLS 1.1 exact", 2, 2, 2, true, false}},      {33, {"TLS 1.2 exact", 3, 3, 3, true, false}},
    {34, {"TLS 1.3 exact", 3, 4, 4, true, true}},       {100, {"TLS 1.0 or lower", 1, 0, 1, false, false}},
    {111, {"TLS 1.1 or lower", 2, 1, 2, false, false}}, {112, {"TLS 1.2 or lower", 3, 1, 3, false, false}},
    {331, {"TLS 1.0 or higher", 3, 1, 4, false, true}}, {332, {"TLS 1.1 or higher", 3, 2, 4, false, true}},
    {333, {"TLS 1.2 or higher", 3, 3, 4, false, true}}, {334, {"TLS 1.3 or higher", 3, 4, 4, true, true}},
};

const TlsVersionWindow kAnyVersion = {"SSL 3.0 or higher", 3, 0, 4, false, true};

} // namespace

const char *tlsVersionName(int major, int minor) {
    if (major != 3 || minor < 0 || minor > 4) return "NONE";
    return kVersionNames[minor];
}

void appendRecordVersionText(int major, int minor, StringBuffer &out) {
    // Log text only: a line cut short by a failed append is still logged.
    if (major == 3 && minor >= 0 && minor <= 4) {
        (void)out.append(kVersionNames[minor]);
        return;
    }
    (void)(out.appendChar('v') && out.appendInt(major) && out.appendChar('.') && out.appendInt(minor));
}

void appendContentTypeText(int contentType, StringBuffer &out) {
    switch (contentType) {
    case kTlsChangeCipherSpec:
        (void)out.append("ChangeCipherSpec");
        return;
    case kTlsAlert:
        (void)out.append("Alert");
        return;
    case kTlsHandshake:
        (void)out.append("Handshake");
        return;
    case kTlsApplicationData:
        (void)out.append("Application");
        return;
    default:
        (void)(out.append("ct=") && out.appendInt(contentType));
    }
}

void tlsLogError3(const char *a, const char *b, const char *c, LogBase &log) {
    StringBuffer text;
    (void)text.append3(a, b, c);
    log.logError(text.getString());
}

TlsVersionWindow tlsVersionWindow(int code) {
    for (const CodeRow &row : kCodes)
        if (row.code == code) return row.window;
    return kAnyVersion;
}

} // namespace sarvik
