// Object identifiers (X.690 8.19/8.20) in their three forms: dotted decimal text, the content octets of
// an OBJECT IDENTIFIER or RELATIVE-OID, and arrays of unsigned 32-bit arcs. An arc or subidentifier that
// does not fit in 32 bits makes the conversion fail rather than wrap.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class StringBuffer;

// The longest content an OBJECT IDENTIFIER made from text may have.
static const uint32_t kOidMaxContent = 511;

// Dotted text to content octets, appended to content. Surrounding whitespace, spaces or tabs before an
// arc, a '+' sign and leading zeros are accepted. False, with content unchanged, when the text is not
// an OID: the first arc must be 0, 1 or 2 (and the second below 40 unless the first is 2), every '.'
// is followed by an arc, and the encoding fits in kOidMaxContent octets.
bool oidTextToContent(const char *text, DataBuffer &content);

// Content octets to arcs: the first subidentifier gives two arcs. Octets after the last complete
// subidentifier are ignored. False for empty content, a subidentifier beyond 32 bits, or more arcs
// than maxArcs (a content of n octets never has more than n + 1).
bool decodeOidArcs(const uint8_t *content, uint32_t len, uint32_t *arcs, uint32_t maxArcs, uint32_t *count);
// The same for a RELATIVE-OID, where every subidentifier is one arc.
bool decodeRelativeOidArcs(const uint8_t *content, uint32_t len, uint32_t *arcs, uint32_t maxArcs, uint32_t *count);

// Content octets to dotted text (unsigned decimal arcs) appended to out; false as decodeOidArcs.
bool oidContentToText(const uint8_t *content, uint32_t len, StringBuffer &out);

// Arcs as dotted unsigned decimals, appended to out.
bool appendOidArcsText(const uint32_t *arcs, uint32_t count, StringBuffer &out);

// The size of the complete DER OBJECT IDENTIFIER (06, length, content) of the arcs; 0 when the arcs
// cannot be encoded: fewer than two, a first arc above 2, a second arc of 40 or more under a first arc
// of 0 or 1, a first subidentifier beyond 32 bits, or content longer than 65,535 octets.
uint32_t oidDerLength(const uint32_t *arcs, uint32_t count);
// Appends that DER encoding to out; false, with out unchanged, when oidDerLength is 0 or out cannot grow.
bool writeOidDer(const uint32_t *arcs, uint32_t count, DataBuffer &out);

// An object identifier of at most 10 arcs, the form in which the hash registry hands out digest OIDs.
class Oid {
public:
    static const uint32_t kMaxArcs = 10;

    Oid() : m_numArcs(0) {}
    virtual ~Oid() {}

    // Copies the arcs; a count of 0 or above 10 leaves the object unchanged.
    void setArcs(const uint32_t *arcs, uint32_t count);
    // Appends the dotted text.
    bool getDotted(StringBuffer &out) const;
    bool toText(StringBuffer &out) const { return getDotted(out); }
    uint32_t numArcs() const { return m_numArcs; }
    const uint32_t *arcs() const { return m_arcs; }

private:
    uint32_t m_arcs[kMaxArcs];
    uint32_t m_numArcs;
};

} // namespace sarvik
