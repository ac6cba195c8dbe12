// MIME header words: the Q and B texts of RFC 2047 encoded words, the decoding of every encoded
// word in a header value, and RFC 2231 extended parameter values. The encoders of whole words and
// folded header values are operations of ContentCoding (contentcoding.h).
#pragma once

#include <cstdint>

namespace sarvik {

class LogBase;
class StringBuffer;

// Each returns a new NUL-terminated block (release it with deleteArray) and its length in *outLen;
// null for null or empty input or when memory runs out.
// Q text: printable ASCII but '=', '?' and '_' as it is, a space as '_', every other byte =XX.
char *encodeQText(const void *bytes, uint32_t count, uint32_t *outLen);
char *encodeQTextWithComma(const void *bytes, uint32_t count, uint32_t *outLen); // ',' as =2C too
// '_' is a space and =XX a byte; controls, '?' and 127 to 159 are dropped, a lone '=' kept.
// count 0: up to the NUL.
char *decodeQText(const char *text, uint32_t count, uint32_t *outLen);
// Standard Base64 on one line.
char *encodeBText(const void *bytes, uint32_t count, uint32_t *outLen);

// Replaces the text by its UTF-8 form with every RFC 2047 word decoded; white space between two
// words (and before the first) goes. Text that is not a well-formed word is kept as it is.
// False (the text unchanged) when memory runs out.
bool QB_DecodeToUtf8(StringBuffer &text, LogBase &log);

// An RFC 2231 value, charset''percent-encoded-text (or just the text, in the default charset,
// null meaning "utf-8"), appended to utf8Out in UTF-8; the lower-cased charset of the first form
// goes to charsetOut, which is emptied first. The result is the append's.
bool decodeStarEncoded(const StringBuffer &value, const char *defaultCharset, StringBuffer &utf8Out,
                       StringBuffer &charsetOut, LogBase &log);

} // namespace sarvik
