// TLS protocol versions: SSL 3.0 (RFC 6101), TLS 1.0 (RFC 2246), 1.1 (RFC 4346), 1.2 (RFC 5246) and
// 1.3 (RFC 8446). The major version is always 3; the engine keeps the minor as an index. A
// connection's protocol-version code chooses the window of minors a client accepts.
#pragma once

#include <cstdint>

namespace sarvik {

class LogBase;
class StringBuffer;

enum TlsMinorVersion { kSsl30 = 0, kTls10 = 1, kTls11 = 2, kTls12 = 3, kTls13 = 4 };

// Record content types.
enum TlsContentType { kTlsChangeCipherSpec = 20, kTlsAlert = 21, kTlsHandshake = 22, kTlsApplicationData = 23 };

// "SSL 3.0" ... "TLS 1.3"; "NONE" for a major other than 3 or a minor outside 0..4.
const char *tlsVersionName(int major, int minor);
// The version as the record log shows it: the display name, else "v%d.%d".
void appendRecordVersionText(int major, int minor, StringBuffer &out);
// "ChangeCipherSpec", "Alert", "Handshake", "Application", else "ct=%d".
void appendContentTypeText(int contentType, StringBuffer &out);
// Logs the error line a, b, c (a line whose middle names a curve, a step...).
void tlsLogError3(const char *a, const char *b, const char *c, LogBase &log);

// The version window of a protocol-version code.
struct TlsVersionWindow {
    const char *text; // "TLS 1.2 or higher" ...
    int helloMinor;   // written in the ClientHello's version field (never above 3)
    int minMinor;
    int maxMinor;
    bool exact; // the server must choose exactly minMinor
    bool tls13; // TLS 1.3 is switched on, unless it was disabled for good
};

// Any code outside the table gives "SSL 3.0 or higher".
TlsVersionWindow tlsVersionWindow(int code);

} // namespace sarvik
