// SafeBagAttributes: the PKCS#12 bag attributes of one key or certificate (RFC 7292 section 4.2:
// friendlyName, localKeyID, the Microsoft CSP name and any other attribute by OID), read from and
// written as the "Bag Attributes" lines that the OpenSSL tools print above each item of a PEM file
// exported from a PFX.
#pragma once

#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;

class SafeBagAttributes : public SarvikObject {
public:
    SafeBagAttributes();
    ~SafeBagAttributes() override;
    SafeBagAttributes(const SafeBagAttributes &) = delete;
    SafeBagAttributes &operator=(const SafeBagAttributes &) = delete;

    void clear();
    // Replaces every field with a copy of the other's; false when memory runs out (some fields may
    // then already be copied).
    bool copyFrom(const SafeBagAttributes &other);
    bool hasAny() const;

    // Reads a "Bag Attributes" block: the text from those words up to the next "Key Attributes",
    // subject= or issuer= line or "---". A null text changes nothing. False when the first line is
    // not "Bag Attributes" or no "---" follows; lines that are not understood are skipped.
    bool setBagAttributes(const char *text, LogBase &log);
    // One "name: value" pair; false for a name that is neither known nor an OID.
    bool setBagAttribute(const char *name, const char *value, LogBase &log);
    // A further attribute: the value as hex bytes, or none for an empty value or "<No Values>".
    bool addOtherAttribute(const char *oid, const char *value, LogBase &log);
    // Appends the block ("Bag Attributes" and one indented line per attribute); nothing when there is
    // no local key id, friendly name or further attribute. False when a stored attribute does not
    // parse.
    bool exportPemBagAttributes(StringBuffer &out, LogBase &log) const;

    const StringBuffer &friendlyName() const { return m_friendlyName; }
    const DataBuffer &localKeyId() const { return m_localKeyId; }
    const StringBuffer &cspName() const { return m_cspName; }
    // The further attributes in the ASN.1 XML form: <sequence><oid>..</oid><set>..</set></sequence>.
    const ExtPtrArraySb &otherAttributes() const { return m_others; }
    bool setFriendlyName(const char *utf8);
    bool setLocalKeyId(const DataBuffer &id);
    bool setCspName(const char *utf8);

private:
    StringBuffer m_friendlyName;
    DataBuffer m_localKeyId;
    StringBuffer m_cspName;
    ExtPtrArraySb m_others;
};

} // namespace sarvik
