// Where text says what charset it is in, on arbitrary input: charset names (with their byte-order
// mark prefixes), the HTML helpers that find, clean, remove and add META charset tags, byte-order
// and zero-byte detection, and XML made into UTF-8 by the charset its declaration names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/htmlcharset.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string textz(reinterpret_cast<const char *>(data), size); // NUL-terminated copy
    const char *text = textz.c_str();
    LogNull log;

    // A name that is known maps to a code page whose canonical name is known again.
    StringBuffer name(text);
    const int cp = charsetNameToCodePage(name);
    StringBuffer canonical;
    if (cp > 0 && codePageToCharsetName(cp, canonical)) check(isKnownCharsetName(canonical));
    _svCharset cs;
    if (cs.setByName(text)) check(cs.getCodePage() >= 0);

    // The HTML helpers: finding, cleaning, removing and adding META charset tags.
    StringBuffer html(text), found;
    _svHtmlHelp::getHtmlCharset(html, found);
    StringBuffer cleaned;
    _svHtmlHelp::cleanTag(text, cleaned, nullptr);
    StringBuffer attr;
    _svHtmlHelp::getHtmlAttribute(text, "content", attr);
    if (_svHtmlHelp::removeCharsetMetaTags(html, log)) (void)_svHtmlHelp::addCharsetMetaTag(html, "utf-8", log);
    _svHtmlHelp::ensureHtmlSkeleton(html);
    _svHtmlHelp::getHtmlCharset(html, found);

    // Detection never claims more than the bytes show, and the XML conversion either succeeds or
    // leaves a buffer that can still be read.
    DataBuffer xml;
    check(xml.append(data, size));
    const int detected = xml.detectEncoding();
    check(detected == -1 || detected == 1200 || detected == 1201 || detected == 12000 || detected == 12001 ||
          detected == 65001);
    (void)xml.convertXmlToUtf8(log);
    StringBuffer enc;
    (void)DataBuffer::getXmlEncoding(text, enc);
    return 0;
}
