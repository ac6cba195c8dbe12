// _svKeyBase: the base of the algorithm key classes. It holds the key's PKCS#8 attributes (RFC 5208
// PrivateKeyInfo [0]) in the ASN.1 XML form: the "Key Attributes" block that the OpenSSL tools print
// above a private key in PEM, of which the X.509 key usage (2.5.29.15) is understood. Also the two
// readers of a big integer from an XML element (Base64) or a JWK member (base64url, RFC 7518).
#pragma once

#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class Asn1;
class ClsJsonObject;
class DataBuffer;
class ClsXml;
class LogBase;
class mp_int;

class _svKeyBase : public NonRefCountedObj {
public:
    _svKeyBase();
    ~_svKeyBase() override;
    _svKeyBase(const _svKeyBase &) = delete;
    _svKeyBase &operator=(const _svKeyBase &) = delete;

    void clearKeyAttributes();
    [[nodiscard]] bool copyKeyAttributes(const _svKeyBase &other);
    bool hasKeyAttributes() const { return !m_keyAttributes.isEmpty(); }
    // The stored form: <contextSpecific tag="0" constructed="1"> with one <sequence> per attribute.
    const StringBuffer &keyAttributesXml() const { return m_keyAttributes; }
    // Replaces the attributes with the XML form of a DER [0] element (a PrivateKeyInfo's attributes).
    bool setKeyAttributesFromDer(const uint8_t *der, uint32_t n, LogBase &log);

    // Reads a PEM "Key Attributes" block: the text from those words up to the next subject=/issuer=
    // line or "---". A null text changes nothing. False when the first line is not "Key Attributes"
    // or no "---" follows.
    bool setKeyAttributes(const char *text, LogBase &log);
    // Adds the attributes as the last child of the PrivateKeyInfo under construction (nothing when
    // there are none).
    bool appendKeyAttributesToAsn(Asn1 &node, LogBase &log) const;
    // Appends "Key Attributes" and one "    X509v3 Key Usage: <hex>" line per key-usage attribute.
    bool writeKeyAttributesText(StringBuffer &out, LogBase &log) const;

private:
    StringBuffer m_keyAttributes;
};

// The Base64 content of the first child element with the tag ("*:" matches any namespace), as an
// unsigned big-endian value. A missing child logs "Transfer child content failed."; an empty
// decode is false.
bool loadMpIntFromXmlChild(ClsXml &xml, const char *tag, mp_int &out, LogBase &log);
// The base64url string member at the JSON path as an unsigned big-endian value; false for a
// missing or empty member. Logs nothing.
bool loadMpIntFromJwk(ClsJsonObject &json, const char *path, mp_int &out, LogBase &log);
// The bytes of a base64url string member, appended to out (marked for wiping); false for a missing
// or empty member.
bool loadBytesFromJwk(ClsJsonObject &json, const char *path, DataBuffer &out);

} // namespace sarvik
