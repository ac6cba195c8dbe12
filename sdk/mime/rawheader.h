// Reading a field or the body out of raw header text (RFC 5322 section 2.2, HTTP/1.1 responses,
// RFC 1421 PEM headers) without building a header object.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class StringBuffer;

// Finds "Name:" at the start of the text or after a line feed (name compared without regard to
// case) and appends its value as it stands: continuation lines kept, the line's own line end
// included. False, nothing appended, when the field is absent or an argument is null.
[[nodiscard]] bool getRawHeaderFieldValue(const char *headerText, const char *name, StringBuffer &out);
// Appends the value that follows the first ':' of the text, up to and including the first line
// feed not followed by a space or a tab; false when memory runs out.
[[nodiscard]] bool copyRawHeaderValue(const char *text, StringBuffer &out);
// Appends what follows the first CR LF CR LF of the first `length` bytes; false when there is no
// such blank line before a zero byte or the end, or nothing follows it.
[[nodiscard]] bool getRawBodyAfterHeader(const uint8_t *data, uint32_t length, DataBuffer &out);

} // namespace sarvik
