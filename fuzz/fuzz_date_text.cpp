// Date texts from mail headers and certificates: the RFC 822 and ISO 8601 readers, the X.509 digit
// reader and the formatter with an arbitrary format. No read past the text, no hang, and a date
// that is read back is a real one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sdk/core/datetext.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i)
        if (data[i]) text += static_cast<char>(data[i]);
    LogNull log;
    SarvikSysTime t;
    if (parseRfc822Date(text.c_str(), t, log)) {
        if (t.m_month < 1 || t.m_month > 12 || t.m_day < 1 || t.m_day > daysInMonth(t.m_year, t.m_month) ||
            t.m_hour > 23 || t.m_minute > 59 || t.m_second > 59)
            abort();
        StringBuffer written;
        if (!sysTimeToRfc822(t, written)) abort();
    }
    int error = 0;
    parseIso8601Date(text.c_str(), t, &error);
    t.setFromUtcTimeDigits(text.c_str(), size % 2 == 0, log);

    struct tm fields {};
    fields.tm_year = 124;
    fields.tm_mday = 29;
    fields.tm_mon = 1;
    fields.tm_yday = 59;
    fields.tm_wday = 4;
    char out[256];
    char *end = formatTime(text.c_str(), &fields, out, out + sizeof out);
    if (end < out || end > out + sizeof out) abort();
    return 0;
}
