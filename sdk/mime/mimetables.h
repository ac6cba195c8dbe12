// The file-extension and content-type tables of MIME parts (RFC 2046 media types): the e-mail
// table, searched in both directions, and the shorter table the parser and the HTTP client use.
// Both are searched in row order and the first matching row wins, so the order is behaviour.
#pragma once

namespace sarvik {

class StringBuffer;

// The string at a position of the e-mail table read as one flat sequence: even positions are
// content types, odd positions extensions; the terminating row gives empty strings. Null past it.
const char *contentTypeTableEntry(int position);
// Extension (lower case, no dot) to content type in the e-mail table; the first byte must match
// exactly, the rest without regard to case. False, out unchanged, when no row matches.
bool contentTypeForExtension(const char *extension, StringBuffer &out);
// Content type to extension in the e-mail table (case ignored); false when no row matches.
bool extensionForContentType(const char *contentType, StringBuffer &out);
// Extension to content type in the second table (case ignored); "application/octet-stream" when
// no row matches.
const char *lookupExtensionContentType(const char *extension);
// Both tables in turn: out is emptied, then the e-mail table's answer, else the second table's
// unless it is only "application/octet-stream". False only when memory runs out.
[[nodiscard]] bool contentTypeForExtensionBoth(const char *extension, StringBuffer &out);
// The same for the text after the last '.' of a file name (no '.': out stays empty).
[[nodiscard]] bool contentTypeForFilenameBoth(const char *filename, StringBuffer &out);

} // namespace sarvik
