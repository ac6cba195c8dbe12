#include "sdk/tls/tlsversions.h"

#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

const char *const kVersionNames[] = {"SSL 3.0", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"};

struct CodeRow {
    int code;
    TlsVersionWindow window;
};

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
    if (major == 3 && minor >= 0 && minor <= 4) {
        out.append(kVersionNames[minor]);
        return;
    }
    out.appendChar('v');
    out.appendInt(major);
    out.appendChar('.');
    out.appendInt(minor);
}

void appendContentTypeText(int contentType, StringBuffer &out) {
    switch (contentType) {
    case kTlsChangeCipherSpec:
        out.append("ChangeCipherSpec");
        return;
    case kTlsAlert:
        out.append("Alert");
        return;
    case kTlsHandshake:
        out.append("Handshake");
        return;
    case kTlsApplicationData:
        out.append("Application");
        return;
    default:
        out.append("ct=");
        out.appendInt(contentType);
    }
}

TlsVersionWindow tlsVersionWindow(int code) {
    for (const CodeRow &row : kCodes)
        if (row.code == code) return row.window;
    return kAnyVersion;
}

} // namespace sarvik
