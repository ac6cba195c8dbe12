// The PEM armour (RFC 7468) every PEM writer of the SDK uses: BEGIN line, the DER in Base64 lines of
// 64 characters, END line, each line ended by CR LF.
#pragma once

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;

// Appends the block to out, first ending out's last line when it does not end in CR LF, so blocks
// can follow one another. False, with out as it was, when memory runs out.
[[nodiscard]] bool writePemArmour(const char *label, const DataBuffer &der, StringBuffer &out, LogBase &log);

} // namespace sarvik
