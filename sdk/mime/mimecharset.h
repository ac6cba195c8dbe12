// Converting UTF-8 text to the code page of an e-mail without loss.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;

// Appends the text converted from UTF-8 to the code page; true only when every character arrived:
// the converter's result converts back to the same UTF-8. A best-fit mapping (the euro sign to 0x80
// of iso-8859-1) counts as a failure, so such text is written in a charset that really holds it.
[[nodiscard]] bool convertUtf8Exactly(const uint8_t *utf8, uint32_t n, int codePage, DataBuffer &out);
bool convertsFromUtf8Exactly(const uint8_t *utf8, uint32_t n, int codePage);

} // namespace sarvik
