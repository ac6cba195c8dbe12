// MimeMessage2: a MIME entity read from text (RFC 2045-2049, RFC 2183 Content-Disposition, RFC 2231
// parameters): its header, parsed copies of its content fields, its decoded body (text held in
// UTF-8) and its sub-parts. The reader repairs rather than fails: damaged line ends, misplaced
// boundaries and undeclared charsets are handled and reported as info lines. Nesting is capped, so
// every walk over a parsed tree is bounded.
#pragma once

#include <cstdint>
#include <memory>

#include "sdk/codecs/charsetnames.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/contenttype.h"
#include "sdk/mime/mimeheader.h"

namespace sarvik {

class LogBase;
class Pkcs7;
class SystemCerts;
struct MimeLoad;
struct UnwrapRun;

// The outcome of unwrapping the S/MIME layers of one message.
struct UnwrapInfo {
    UnwrapInfo();
    UnwrapInfo(const UnwrapInfo &) = delete;
    UnwrapInfo &operator=(const UnwrapInfo &) = delete;
    void reset();

    bool unwrapped = false;
    // False once a signed layer failed or could not be verified.
    bool signaturesValid = true;
    bool decrypted = true;
    int32_t numSigned = 0;
    int32_t numEncrypted = 0;
    // The sub-parts of multipart/mixed are never searched for layers.
    bool skipMultipartMixed = true;
    ExtPtrArray signerCerts;    // owned CertificateHolder: the signers that verified, in order
    ExtPtrArraySb signingTimes; // the signing-time text of each signer the CMS code verified
    ExtPtrArray decryptCerts;   // owned CertificateHolder whose keys decrypted a layer
};

// Replaces the buffer's content by the bytes in a block of their size (a plain append reserves
// much more, which thousands of small parts would multiply).
[[nodiscard]] bool setBytesExactly(DataBuffer &db, const void *bytes, uint32_t n);

// The uuencoded data lines of a text claim no more bytes than the text holds (a short line is
// read as padded, so a forged length could make a small text decode into a large one).
bool uuClaimsFit(const uint8_t *text, uint32_t n);
// The uuencoded file of a text (after its begin line, else from the start); false, nothing
// decoded, when its lines claim more than the text holds.
bool uuDecodeBody(const DataBuffer &text, DataBuffer &out, LogBase &log);

class MimeMessage2 : public SarvikObjectWithId {
public:
    static constexpr uint32_t kValidity = 0xa4ee21fb;
    // Levels of nesting kept, the root being the first; deeper content stays unparsed.
    static constexpr int kMaxNesting = 50;
    // Text without a blank line is all header up to this size; above it, it is not MIME.
    static constexpr uint32_t kMaxHeaderOnly = 20000000;

    MimeMessage2();
    ~MimeMessage2() override;
    MimeMessage2(const MimeMessage2 &) = delete;
    MimeMessage2 &operator=(const MimeMessage2 &) = delete;

    static MimeMessage2 *createNewObject();
    bool isValid() const { return m_validity == kValidity; }

    // ---- loading (mimemessage2_load.cpp) ----
    // A text buffer is loaded with line-end repairs (one LF LF pair anywhere normalises the whole
    // text); bytes are loaded as they are. False for a null text or a header-only text above
    // kMaxHeaderOnly; damaged input is otherwise read as well as it can be.
    bool loadMimeCompleteSb(const StringBuffer &text, LogBase &log, bool assumeUtf8);
    bool loadMimeCompleteDb(const DataBuffer &bytes, LogBase &log);
    bool loadMimeComplete(const char *text, uint32_t length, bool fixLineEndings, StringBuffer &charsetClue,
                          LogBase &log, bool assumeUtf8);
    // Fills the sub-parts (multipart with a boundary) or the decoded body from a body; false when
    // memory runs out.
    [[nodiscard]] bool parseMimeBody(const char *transferEncoding, const char *body, uint32_t length,
                                     bool fixLineEndings, StringBuffer &charsetClue, LogBase &log, bool assumeUtf8);
    void clear();

    // ---- queries (mimemessage2.cpp) ----
    const StringBuffer &getMediaType() const { return m_contentType.m_mediaType; }
    const StringBuffer &getDisposition() const { return m_disposition; }
    const StringBuffer &getFilename() const { return m_filename; }
    const StringBuffer &getContentId() const { return m_contentId; }
    const StringBuffer &getTransferEncoding() const { return m_transferEncoding; }
    const _svContentType &getContentType() const { return m_contentType; }
    const _svCharset &getCharset() const { return m_charset; }
    // Appends the charset name for text and message types only.
    [[nodiscard]] bool getTextCharset(StringBuffer &out) const;
    // The first field of that name, its RFC 2047 words decoded; false when absent.
    bool getHeaderFieldDecoded(const char *name, StringBuffer &out, LogBase &log) const;
    // The same, present telling whether there is such a field; false only when memory runs out.
    [[nodiscard]] bool readFieldDecoded(const char *name, StringBuffer &out, bool &present, LogBase &log) const;
    // Appends one address object per mailbox of the field (none without the field); encoded display
    // names are decoded. False when memory runs out.
    [[nodiscard]] bool getAddressListField(const char *name, ExtPtrArray &out, LogBase &log) const;
    [[nodiscard]] bool getHeaderText(StringBuffer &out, LogBase &log);
    int getHeaderCodePage() const { return isValid() ? m_header.m_codePage : 0; }
    const MimeHeader &header() const { return m_header; }
    [[nodiscard]] bool copyBody(DataBuffer &out) const;
    void takeBody(DataBuffer &out);
    DataBuffer &getBodyBuffer() { return m_body; }
    const DataBuffer &getRawPartText() const; // empty unless set
    int getNumParts() const { return isValid() ? m_parts.getSize() : 0; }
    MimeMessage2 *getPart(int index) const;
    bool isMultipart() const;
    bool isMultipartMixed() const;
    bool isMultipartSignedSmime() const;
    // application/pkcs7-signature or its x- form: the signature part of a multipart/signed.
    bool isPkcs7Signature() const;
    bool isAttachment() const;
    bool isSignedData(LogBase &log) const;
    bool isEnvelopedData(LogBase &log) const;

    // ---- changes (mimemessage2.cpp) ----
    // Each is false when memory runs out (or the entity is not valid); the entity may then hold
    // the change in part.
    // An empty value removes every field of that name; the content fields' copies follow the header.
    [[nodiscard]] bool setHeaderField(const char *name, const char *value, LogBase &log);
    [[nodiscard]] bool collapseMultiple(const char *name, LogBase &log);
    [[nodiscard]] bool setMediaType(const char *mediaType, bool rewrite, LogBase &log);
    [[nodiscard]] bool setBoundary(const char *boundary, LogBase &log);
    [[nodiscard]] bool setNameParam(const char *name, LogBase &log);
    [[nodiscard]] bool setCharset(const _svCharset &charset, LogBase &log);
    // Also false for a name that is not a known charset.
    [[nodiscard]] bool setCharsetByName(const char *name, LogBase &log);
    [[nodiscard]] bool setTransferEncoding(const char *value, LogBase &log);
    [[nodiscard]] bool setDisposition(const char *type, const char *filename, LogBase &log);
    [[nodiscard]] bool setDispositionType(const char *type, LogBase &log);
    [[nodiscard]] bool setDispositionFilename(const char *filename, LogBase &log);
    [[nodiscard]] bool makeMultipartAlternative(LogBase &log);
    [[nodiscard]] bool appendPart(MimeMessage2 *part);      // adopted (deleted when it cannot be added)
    [[nodiscard]] bool insertFirstPart(MimeMessage2 *part); // adopted (deleted when it cannot be added)
    void replacePart(int index, MimeMessage2 *part);        // the old part is deleted; out of range: part deleted
    MimeMessage2 *removePart(int index);                    // the caller owns it; null out of range
    void deletePartInPlace(int index); // its slot stays, empty, so the later parts keep their indices
    [[nodiscard]] bool setBodyBytes(const uint8_t *bytes, uint32_t n);
    void clearBody();
    [[nodiscard]] bool setRawPartText(const uint8_t *bytes, uint32_t n);
    [[nodiscard]] bool stripAttachmentPaths(LogBase &log);
    MimeMessage2 *removeAppleDoubleDataPart();
    // A body that does not decode is kept as it is (true).
    [[nodiscard]] bool decodeXUUencodeBody(LogBase &log);
    // Fills the text body from bytes by the raw-body rules (charset to UTF-8 for text).
    [[nodiscard]] bool setMimeBodyRaw(const uint8_t *bytes, uint32_t n, int codePage, bool isText);

    // ---- S/MIME (mimemessage2_unwrap.cpp) ----
    // Replaces signed and encrypted entities by their content: signatures verified (with
    // checkSignerChains also each signer's chain up to a trust anchor), layers decrypted with the
    // keys of certs (null: none). A layer that does not verify is still replaced; one that does not
    // decrypt stays. False when a bound stopped the walk (30 layers on one entity, 100 CMS messages,
    // 50 levels of nesting).
    bool unwrapMessage(UnwrapInfo &info, bool checkSignerChains, SystemCerts *certs, LogBase &log);

private:
    // level counts from 1 at the root; clean tells that the text was cut from one already known to
    // hold neither LF LF nor CR CR, so the line-end repairs need not look for them again.
    // Each of the loading steps is false when memory runs out: the load then fails as a whole.
    [[nodiscard]] bool loadAtLevel(const char *text, uint32_t length, MimeLoad &load, int level, bool clean);
    [[nodiscard]] bool parseBodyAtLevel(const char *transferEncoding, const char *body, uint32_t length, MimeLoad &load,
                                        int level, bool clean);
    [[nodiscard]] bool splitMultipart(const char *body, uint32_t length, MimeLoad &load, int level, bool clean);
    [[nodiscard]] bool parseSingleBody(const char *transferEncoding, const uint8_t *body, uint32_t length,
                                       StringBuffer &charsetClue, LogBase &log, bool assumeUtf8);
    // The charset an HTML body without one declares in a META tag becomes the part's (found set).
    [[nodiscard]] bool charsetFromHtmlMeta(const char *transferEncoding, const uint8_t *body, uint32_t length,
                                           bool &found, LogBase &log);
    // Transfer decoding and, for text, conversion to UTF-8 into the decoded body. wasReally1252 is
    // set when an iso-8859-1 quoted-printable text held windows-1252 bytes.
    [[nodiscard]] bool setMimeBodyByEncoding(const char *transferEncoding, const uint8_t *bytes, uint32_t n,
                                             int codePage, bool isText, bool assumeUtf8, bool &wasReally1252,
                                             LogBase &log);
    [[nodiscard]] bool setMimeBodyQP(const uint8_t *bytes, uint32_t n, int codePage, bool isText, bool &wasReally1252,
                                     LogBase &log);
    [[nodiscard]] bool setMimeBodyBase64(const uint8_t *bytes, uint32_t n, int codePage, bool isText, LogBase &log);
    [[nodiscard]] bool refreshContentFields(LogBase &log);
    [[nodiscard]] bool refreshContentType(LogBase &log);
    [[nodiscard]] bool refreshContentId(LogBase &log);
    [[nodiscard]] bool refreshDisposition(LogBase &log);
    [[nodiscard]] bool refreshTransferEncoding(LogBase &log);
    [[nodiscard]] bool rewriteContentTypeField(LogBase &log);

    // X-Mailer names GroupWise, whose pkcs7-mime layers are told apart by their DER rather than their labels.
    bool isFromGroupWise() const;

    // ---- S/MIME layers (mimemessage2_unwrap.cpp) ----
    bool unwrapInner2(UnwrapRun &run);
    // A signed-data entity that holds enveloped data sets isEnveloped and leaves it loaded in p7, for
    // unwrapMime to take over.
    bool unwrapSignedData(UnwrapRun &run, Pkcs7 &p7, bool &isEnveloped);
    // loaded: the message already read from this entity, or null to read it here.
    bool unwrapMime(UnwrapRun &run, bool &wasSigned, Pkcs7 *loaded);
    // False when a bound stopped the walk of the signed part or memory ran out.
    [[nodiscard]] bool unwrapMultipartSigned(UnwrapRun &run);
    [[nodiscard]] bool replaceWithUnwrapped(UnwrapRun &run, const DataBuffer &content);
    // This entity becomes the content: its sub-parts, body and header fields (content fields
    // replaced). The content object is deleted in every case.
    [[nodiscard]] bool replaceWithContent(MimeMessage2 *content, LogBase &log);

    uint32_t m_validity;
    _svCharset m_charset;
    _svContentType m_contentType;
    std::unique_ptr<DataBuffer> m_rawPartText; // only the signed part of a multipart/signed has one
    DataBuffer m_body;
    MimeHeader m_header;
    ExtPtrArray m_parts;
    StringBuffer m_disposition;
    StringBuffer m_transferEncoding;
    StringBuffer m_contentId;
    StringBuffer m_filename;
};

} // namespace sarvik
