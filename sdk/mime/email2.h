// Email2: one MIME entity of an e-mail (RFC 5322, RFC 2045-2049); an e-mail is a tree of them whose
// root carries the message header. _svEmailCommon is the record all parts of one e-mail share (its
// charset and S/MIME outcome). The tree is built and reshaped here (bodies, alternatives,
// attachments), rendered as MIME text, and read for the SMTP envelope.
#pragma once

#include <cstdint>
#include <memory>

#include "sdk/codecs/charsetnames.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/mime/contenttype.h"
#include "sdk/mime/emailaddress.h"
#include "sdk/mime/mimeheader.h"
#include "sdk/mime/termsource.h"

namespace sarvik {

class Certificate;
class LogBase;
class MimeMessage2;
class SystemCerts;
class _clsCades;
class TreeNode;
class _svIoParams;
class _svOutput;

class _svEmailCommon : public RefCountedObject {
public:
    _svEmailCommon();
    ~_svEmailCommon() override;
    static _svEmailCommon *createNewObject(); // reference count 0: the first holder takes one
    void copyFrom(const _svEmailCommon &other);

    _svCharset m_charset;
    XString m_preferredCharset;
    int32_t m_pop3MessageNumber = -1;
    bool m_unwrapped = false;
    bool m_signaturesValid = false;
    bool m_decrypted = false;
    int32_t m_numSignatures = 0;
    int32_t m_numDecryptions = 0;
    bool m_sendSigned = false;
    bool m_sendEncrypted = false;

    // ---- S/MIME certificates ----
    // Replaces the signing certificate (a reference is taken; null clears it).
    void setSigningCert(Certificate *cert);
    ExtPtrArray m_signerCerts;            // owned CertificateHolder: the signers whose signature verified
    ExtPtrArraySb m_signingTimes;         // their signing-time texts, as unwrapping gave them
    ExtPtrArray m_decryptCerts;           // owned CertificateHolder whose keys decrypted the message
    Certificate *m_signingCert = nullptr; // one reference, or null: looked up by the From address
    ExtPtrArray m_encryptCerts;           // owned CertificateHolder: recipients given explicitly
};

class Email2;

// Where findMultipartOfKindWithParent found a part.
class _svParentEmailPtr {
public:
    virtual ~_svParentEmailPtr() = default;
    Email2 *m_parent = nullptr;
    int m_index = 0;
    int m_depth = 0;
};

// Recipient kinds.
constexpr int kRecipientTo = 1;
constexpr int kRecipientCc = 2;
constexpr int kRecipientBcc = 3;

// Multipart kinds of the enclosure searches.
constexpr int kMultipartMixed = 1;
constexpr int kMultipartAlternative = 2;
constexpr int kMultipartRelated = 3;
constexpr int kMultipartDigest = 4;
constexpr int kMultipartReport = 5;

// Appends a new queue file name e_YYYYMMDD_hhmmss_TTTTTTCCCRRRRRRRR.eml for the local time t;
// false when memory runs out or the generator gives no bytes.
[[nodiscard]] bool makeQueueFileName(const SarvikSysTime &t, StringBuffer &out);
// Every key of the (key, value) StringPair list replaced by its value, in list order.
void applyReplacementPatterns(const ExtPtrArray *patterns, StringBuffer &text);

// Normalises a freshly parsed tree before it becomes an e-mail: repeated To, Cc and Bcc fields
// joined, a lone attachment wrapped in multipart/mixed after an empty text part, and the text
// bodies of a multipart/mixed grouped as multipart/alternative. False when memory runs out.
[[nodiscard]] bool loadFromMimeTextProcessing(MimeMessage2 &mime, LogBase &log);
[[nodiscard]] bool groupTextBodiesAsAlternative(MimeMessage2 &mime, LogBase &log);

// The bytes of a POP3 RETR reply turned back into the message, in place: the final "." line goes and
// every line's stuffed dot is undone.
void undoPop3Stuffing(DataBuffer &body);

class Email2 : public NonRefCountedObj, public ExpressionTermSource {
public:
    static constexpr uint32_t kValidity = 0xf592c107;
    static constexpr int kMaxRenderDepth = 100;

    ~Email2() override;
    Email2(const Email2 &) = delete;
    Email2 &operator=(const Email2 &) = delete;

    // A bare part (no header fields) / a new e-mail with the six default fields; null on failure, when
    // a common record that nothing else holds a reference to is released.
    static Email2 *createNewObject(_svEmailCommon *common);
    static Email2 *createNewEmail(_svEmailCommon *common);
    bool isValid() const { return m_validity == kValidity; }
    _svEmailCommon *getCommon() const { return m_common; }

    // ---- Header access (email2.cpp). CR and LF are removed from values; a name that is not a valid
    // field name is refused. ----
    bool setHeaderFieldEx(const char *name, const char *value, bool prepend, LogBase &log);
    bool setHeaderField(const char *name, const char *value, LogBase &log);
    bool addHeaderField(const char *name, const char *value, bool prepend, LogBase &log);
    bool copyHeaderFieldsExcept(const MimeHeader &other, LogBase &log);
    void removeHeaderField(const char *name);
    bool hasHeaderField(const char *name, LogBase &log) const;
    bool getHeaderFieldUtf8(const char *name, StringBuffer &out, LogBase &log) const;
    bool getSubjectUtf8(StringBuffer &out, LogBase &log) const;
    bool getUidl(StringBuffer &out, LogBase &log) const;
    MimeHeader &header() { return m_header; }

    // ---- Content header setters (email2.cpp) ----
    [[nodiscard]] bool setContentTypeFull(const char *mediaType, const char *name, const char *protocol,
                                          const char *micalg, int codePage, const char *boundary, const char *smimeType,
                                          const char *typeParam, LogBase &log);
    [[nodiscard]] bool setContentType(const char *mediaType, LogBase &log);
    [[nodiscard]] bool rebuildContentTypeField(LogBase &log);
    [[nodiscard]] bool setContentDisposition(const char *type, const char *filename, LogBase &log);
    [[nodiscard]] bool setTransferEncoding(const char *value, LogBase &log);
    [[nodiscard]] bool setTransferEncodingForCodePage(int codePage, LogBase &log);
    [[nodiscard]] bool setTransferEncodingTree(const char *value, LogBase &log);
    [[nodiscard]] bool setContentId(const char *value, LogBase &log);
    [[nodiscard]] bool setMicalg(const char *value, LogBase &log);
    const StringBuffer &getContentType() const { return m_contentType.m_mediaType; }
    const StringBuffer &getMicalg() const { return m_contentType.m_micalg; }
    const StringBuffer &getDispositionType() const { return m_dispositionType; }
    const StringBuffer &getDispositionFilename() const { return m_dispositionFilename; }
    const StringBuffer &getTransferEncoding() const { return m_transferEncoding; }
    const StringBuffer &getContentId() const { return m_contentId; }
    _svContentType &contentType() { return m_contentType; }
    DataBuffer &body() { return m_body; }
    void setAttachmentCodePage(int codePage) { m_attachmentCodePage = codePage; }

    // ---- Recipients, From, Reply-To and Date (email2.cpp) ----
    static bool prefersQEncoding(int codePage);
    // False for an empty address or one holding a control byte.
    [[nodiscard]] bool addRecipient(int kind, const char *name, const char *address, LogBase &log);
    // The addresses of the list text (those holding control bytes are left out); the number added.
    int addRecipientList(int kind, const char *text, LogBase &log);
    void clearRecipients(int kind);
    [[nodiscard]] bool copyRecipientsFrom(Email2 &other);
    int getNumRecipients(int kind) const;
    bool getRecipientAddress(int kind, int index, StringBuffer &out) const;
    bool getRecipientFullAddress(int kind, int index, StringBuffer &out, LogBase &log) const;
    [[nodiscard]] bool formatRecipientField(int kind, StringBuffer &out, LogBase &log) const;
    // False when the text is not one address or the address holds a control byte.
    [[nodiscard]] bool setFromAddress(const char *text, LogBase &log);
    [[nodiscard]] bool setFromName(const char *text, LogBase &log);
    [[nodiscard]] bool rewriteFromField(LogBase &log);
    [[nodiscard]] bool getFromFullUtf8(StringBuffer &out, LogBase &log);
    [[nodiscard]] bool getFromName(StringBuffer &out);
    [[nodiscard]] bool getFromAddress(StringBuffer &out);
    [[nodiscard]] bool setReplyTo(const char *text, LogBase &log);
    void setDate(const char *text, LogBase &log, bool writeField);
    void getDate(SarvikSysTime &out) const { out.copyFrom(m_date); }

    // ---- E-mail-wide settings (email2.cpp) ----
    bool getSendSigned() const { return m_common && m_common->m_sendSigned; }
    bool getSendEncrypted() const { return m_common && m_common->m_sendEncrypted; }
    int getEmailCodePage() const { return m_common ? m_common->m_charset.getCodePage() : 0; }
    const char *getEmailCharsetName() const { return m_common ? m_common->m_charset.getName() : ""; }
    void setEmailCodePage(int codePage);
    void setPop3MessageNumber(int n);
    void recordSmimeUnwrap(bool unwrapped, bool signaturesValid, bool decrypted, int addSignatures, int addDecryptions);

    // ---- Multipart kinds and navigation (email2_tree.cpp) ----
    bool isMultipart() const;
    bool isMultipartMixed() const;
    bool isMixedLike() const;
    bool isMultipartAlternative() const;
    bool isMultipartRelated() const;
    bool isMultipartDigest() const;
    bool isMultipartReport() const;
    bool isMultipartFaxMessage() const;
    int getNumSubParts() const { return m_subParts.getSize(); }
    Email2 *getSubPart(int index) const;
    Email2 *removeSubPart(int index); // the caller owns the part
    void insertSubPart(Email2 *part, int index);
    Email2 *replaceSubPart(int index, Email2 *part); // returns the old part, which the caller owns
    void swapSubParts(Email2 &other);
    [[nodiscard]] bool swapContentType(Email2 &other);
    Email2 *findMultipartOfKind(int kind, int depth);
    Email2 *findMultipartOfKindWithParent(int kind, int depth, _svParentEmailPtr &where);

    // ---- Cloning and replacement (email2_tree.cpp) ----
    Email2 *clone_v3(bool borrowBinaryBodies, LogBase &log);
    Email2 *cloneTreeV3(_svEmailCommon *common, bool borrowBinaryBodies, LogBase &log);
    Email2 *cloneAndReplace(bool borrowBinaryBodies, const ExtPtrArray *patterns, LogBase &log);
    void replaceStrings(const ExtPtrArray *patterns, LogBase &log);
    [[nodiscard]] bool copyHeaderFrom(Email2 &other, LogBase &log);
    bool getTermValue(const char *term, StringBuffer &out) override;

    // ---- Bodies and alternatives (email2_body.cpp) ----
    bool setBody(DataBuffer &body, bool isText, StringBuffer &contentType, Email2 **out, LogBase &log);
    bool addAlternativeBody(DataBuffer &body, bool isText, StringBuffer &contentType, Email2 **out, LogBase &log);
    bool addAlternativeEnclosure(LogBase &log);
    static Email2 *createAlternativeEnclosure(_svEmailCommon *common, LogBase &log);
    [[nodiscard]] bool convertToMultipartX(const char *mediaType, LogBase &log);
    bool addSubPartAsMixed(Email2 *part, StringBuffer &contentType, LogBase &log);
    void moveMtMixedPlainTextToAlt(LogBase &log);
    bool addOrReplaceBodyUnder(Email2 *enclosure, bool htmlFirst, DataBuffer &body, bool isText,
                               StringBuffer &contentType, Email2 **out, LogBase &log);
    bool replaceBody(Email2 *part, DataBuffer &body, bool isText, int codePage, StringBuffer &contentType,
                     LogBase &log);
    [[nodiscard]] bool prepHtmlBody(DataBuffer &html, LogBase &log);
    void chooseCharsetIfNecessary(const uint8_t *utf8, uint32_t n, LogBase &log);
    void checkCharsetForText(XString &text, LogBase &log);
    bool hasPlainTextBody();
    Email2 *findHtmlBodyPart();
    static void collectTextBodies(Email2 *root, ExtPtrArray &out);
    static void addTextBodyIfNewType(Email2 *part, ExtPtrArray &list);
    int findTextBodyIndex(const char *contentType);
    Email2 *findHtmlBody();
    void detectAndSetCharset(LogBase &log);
    bool convertBodyFromCodePage(int codePage, LogBase &log);
    [[nodiscard]] bool normalizeTextBody(LogBase &log);
    [[nodiscard]] bool fixUtf16HtmlBody(LogBase &log);

    // ---- Attachments (email2_attach.cpp) ----
    [[nodiscard]] bool addFileAttachmentX(const char *path, const char *contentType, StringBuffer &outContentType,
                                          LogBase &log);
    // The bytes attached as a file of that name would be, its content type taken from the name.
    [[nodiscard]] bool addDataAttachmentX(const char *name, const uint8_t *bytes, uint32_t n,
                                          StringBuffer &outContentType, LogBase &log);
    static Email2 *createEmailAttachmentFromFile(_svEmailCommon *common, const char *path, const char *contentType,
                                                 LogBase &log);
    static Email2 *createEmailAttachmentFromBytes(_svEmailCommon *common, const char *name, const char *contentType,
                                                  const uint8_t *bytes, uint32_t n, LogBase &log);
    bool isStrictAttachment(LogBase *log) const;
    bool isLikelyAttachment() const;
    bool isEmailAttachment(bool underMixed, LogBase &log);
    void attachmentReason(LogBase &log, const char *reason);
    void collectAttachments(bool underMixed, ExtPtrArray &out, LogBase &log);
    int getNumAttachments(LogBase &log);
    [[nodiscard]] bool getAttachmentFilename(StringBuffer &out, LogBase &log);
    [[nodiscard]] bool fixPdfContentType(LogBase &log);

    // ---- MIME rendering (email2_render.cpp) ----
    // With an output everything goes to it (sb is scratch); otherwise everything is appended to sb.
    [[nodiscard]] bool assembleMimeBody(StringBuffer &sb, _svOutput *output, bool dotStuff, const char *excludedPrefix,
                                        _svIoParams &io, LogBase &log, int depth, bool contentHeadersOnly);
    [[nodiscard]] bool getEncodedBody(const DataBuffer &body, StringBuffer &sb, _svIoParams &io, LogBase &log,
                                      _svOutput *output, bool dotStuff, bool normalizeLineEnds);
    // "<40 hex digits@domain>": the machine's domain name, else the address literal of the connection
    // the message goes over when one is given (as EHLO announces), else the host name in letters and
    // digits.
    [[nodiscard]] bool generateMessageId(LogBase &log, const StringBuffer *addressLiteral = nullptr);
    uint64_t getMimeSizeEstimate(LogBase &log);
    uint32_t getApproxSize() const;
    [[nodiscard]] bool fixTransferEncodings(LogBase &log);

    // ---- Loading from MIME text (email2_load.cpp) ----
    // A new tree read from MIME text, or null. With releaseSource the text is emptied as soon as
    // it is parsed, so a large message is not held twice.
    static Email2 *createFromMimeText(_svEmailCommon *common, StringBuffer &mime, bool releaseSource,
                                      bool unwrapSecurity, SystemCerts *certs, LogBase &log, bool assumeUtf8);
    // A new tree read from the bytes of a POP3 RETR reply, or null. The final "." line and the
    // dot-stuffing are removed from the bytes in place.
    static Email2 *createFromPop3(_svEmailCommon *common, DataBuffer &mime, bool unwrapSecurity, SystemCerts *certs,
                                  LogBase &log);
    // Converts one parsed entity and its sub-parts; with takeBody the decoded bodies are moved.
    static Email2 *createFromMimeObject(_svEmailCommon *common, MimeMessage2 &mime, bool takeBody, bool unwrapSecurity,
                                        LogBase &log, SystemCerts *certs);

    // ---- S/MIME creation (email2_smime.cpp) ----
    // Each makes a new e-mail wrapping this part (opaque SignedData, multipart/signed with a detached
    // signature, or EnvelopedData) or null with the reason logged; this part is left unchanged except
    // that a signing certificate found by the From address is remembered in the shared record.
    Email2 *createSignedData(bool includeCertChain, bool includeRootCert, bool usePss, _clsCades &cades,
                             const char *fileName, SystemCerts &certs, LogBase &log);
    Email2 *createMultipartSigned(bool includeCertChain, bool includeRootCert, bool usePss, _clsCades &cades,
                                  const char *fileName, SystemCerts &certs, LogBase &log);
    Email2 *createPkcs7Mime(int cipherId, int keyBits, int oaepHashId, int mgfHashId, bool usePkcs15,
                            const char *fileName, SystemCerts &certs, LogBase &log);
    // The exact bytes a detached signature covers, taken from text (emptied): rendered verbatim in
    // place of the part.
    [[nodiscard]] bool keepSignedSource(StringBuffer &text);

    // ---- XML form (email2_xml.cpp) ----
    // Appends the header and body elements of this part and its sub-parts under the node.
    bool getEmailXml(TreeNode &node, LogBase &log);
    // The body as the XML form carries it: Base64 or quoted-printable lines for those encodings,
    // else the bytes, or Base64 lines when the bytes cannot stand in XML text.
    [[nodiscard]] bool getBodyForXml(StringBuffer &out, LogBase &log);
    // The whole tree under a "mime_message" root, with the XML declaration when asked.
    bool getEmailXmlText(bool withDeclaration, StringBuffer &out, LogBase &log);

    // ---- SMTP envelope (email2_envelope.cpp) ----
    // The reverse path in out (empty when none); false, out empty, when it holds a control byte.
    [[nodiscard]] bool getSmtpReversePath(StringBuffer &out, LogBase &log);
    [[nodiscard]] bool getAllRecipientAddressesA(ExtPtrArraySb &out, const ExtPtrArray *patterns, LogBase &log);
    [[nodiscard]] bool getRecipientAddressesOfKind(int kind, ExtPtrArraySb &out, const ExtPtrArray *patterns,
                                                   LogBase &log);
    [[nodiscard]] bool getRecipientListForQueue(StringBuffer &out) const;

private:
    explicit Email2(_svEmailCommon *common);
    [[nodiscard]] bool writeDefaultFields();
    void compactBuffers();
    // The sender, made on first use (null when memory runs out): most parts of a mail have none.
    _svEmailAddress *fromAddress();
    // The list of a kind: an empty one while there are no recipients / made on first use, null
    // when memory runs out.
    const ExtPtrArray *recipientList(int kind) const;
    ExtPtrArray *editableRecipientList(int kind);
    [[nodiscard]] bool rewriteRecipientField(int kind, const char *fieldName, LogBase &log);
    // Whether an attachment can be made here; logs why not.
    bool canAttach(LogBase &log) const;
    // Hangs a new attachment part last under a multipart/mixed root, which the e-mail becomes when it
    // is none, and gives its media type; a null part (makeError tells why) or a failure adds nothing.
    [[nodiscard]] bool appendAttachmentPart(Email2 *part, const char *makeError, StringBuffer &outContentType,
                                            LogBase &log);
    bool isStrictTextAttachment() const;
    bool isTextOrEdifact() const;
    [[nodiscard]] bool setTransferEncodingIfText(const char *value, LogBase &log);
    Email2 *findEnclosure(int kind) { return findMultipartOfKind(kind, 0); }
    [[nodiscard]] bool searchBodyText(StringBuffer &out);
    bool writeOut(const StringBuffer &text, StringBuffer &sb, _svOutput *output, _svIoParams &io, LogBase &log);
    // The bytes a leaf part renders and whether they are text (textLeaf); false when memory runs out.
    [[nodiscard]] bool chooseRenderBytes(bool isAttachment, DataBuffer &converted, const DataBuffer *&bytes,
                                         int &headerCodePage, bool &textLeaf, LogBase &log);
    [[nodiscard]] bool processHtmlMeta(DataBuffer &html, LogBase &log);
    // Steps of createFromMimeObject (email2_load.cpp): the addresses, header fields, content fields
    // and date; a body that is nothing but an attachment; uuencoded files found in the body.
    [[nodiscard]] bool loadHeaderFromMime(MimeMessage2 &mime, LogBase &log);
    [[nodiscard]] bool loadAttachmentOnlyBody(MimeMessage2 &mime, LogBase &log);
    [[nodiscard]] bool loadUuFiles(const DataBuffer &body, ExtPtrArray &files, ExtPtrArray &names, LogBase &log);
    // Steps shared by the S/MIME creators (email2_smime.cpp).
    [[nodiscard]] bool smimeContentText(bool leaveOutPrivateFields, StringBuffer &out, LogBase &log);
    Certificate *smimeSigningCert(bool detached, SystemCerts &certs, LogBase &log);
    [[nodiscard]] bool smimeSignature(const StringBuffer &content, bool detached, bool includeCertChain,
                                      bool includeRootCert, bool usePss, _clsCades &cades, SystemCerts &certs,
                                      DataBuffer &der, LogBase &log);
    [[nodiscard]] bool collectEncryptCerts(SystemCerts &certs, ExtPtrArray &out, LogBase &log);

    uint32_t m_validity;
    _svEmailCommon *m_common;
    int32_t m_attachmentCodePage;
    DataBuffer m_body;
    ExtPtrArray m_subParts;
    MimeHeader m_header;
    // The To, Cc and Bcc lists, made with the first recipient: most parts of a mail have none.
    struct Recipients {
        Recipients();
        ExtPtrArray to, cc, bcc;
    };
    std::unique_ptr<Recipients> m_recipients;
    std::unique_ptr<_svEmailAddress> m_from;    // null until a sender is set
    std::unique_ptr<DataBuffer> m_signedSource; // set only on the signed part of a multipart/signed
    SarvikSysTime m_date;
    StringBuffer m_dispositionType;
    StringBuffer m_transferEncoding;
    StringBuffer m_contentId;
    _svContentType m_contentType;
    StringBuffer m_dispositionFilename;
};

} // namespace sarvik
