// Helpers the CMS readers and the algorithm identifiers share to walk the ASN.1 XML form of a
// message: quiet path look-ups and Base64 decoding.
#pragma once

#include <cstdint>

namespace sarvik {

class ClsXml;
class DataBuffer;
class StringBuffer;
class XString;

// The result of a path ending in a return command ("*" content, "(name)" attribute, "$" move),
// without log lines; out is replaced. False when the path does not resolve.
bool cmsPathText(ClsXml &xml, const char *path, XString &out);
bool cmsPathText(ClsXml &xml, const char *path, StringBuffer &out);
// Appends the bytes of a Base64 text (lenient: line breaks and spaces are skipped).
bool appendBase64Decoded(const char *text, uint32_t n, DataBuffer &out);

} // namespace sarvik
