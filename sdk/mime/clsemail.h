// ClsEmail: the public e-mail object. It owns one Email2 tree and forwards to it, adding the object
// lock, the method log, the checks of the internal e-mail, the replacement patterns applied when
// the e-mail is sent, and the S/MIME settings the mail session reads.
#pragma once

#include <cstdint>
#include <functional>

#include "sdk/core/clsbase.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/mime/email2.h"
#include "sdk/pki/cert/systemcerts.h"

namespace sarvik {

// The SystemCertsHolder base gives each e-mail object its own certificate collection, where loading
// looks for the keys that decrypt and the certificates that verify its S/MIME layers.
class ClsEmail : public ClsBase, public SystemCertsHolder {
public:
    static constexpr int kClassId = 8;

    ~ClsEmail() override;
    static ClsEmail *createNewObject();
    // Adopts the e-mail (null: a new one) and takes a reference to its common record.
    static ClsEmail *createFromEmail2(Email2 *email);

    // ---- What the dispatcher composes its mail with ----
    void put_Subject(XString &subject);
    void put_From(XString &from);
    void Body(XString &text);
    bool AddTo(XString &name, XString &address);
    bool AddFileAttachment(XString &path, XString &outContentType);
    // The bytes attached as a file of that name would be, with no file involved.
    bool AddDataAttachment(XString &fileName, const DataBuffer &data, XString &outContentType);
    bool AddHtmlAlternativeBody(XString &html);

    // ---- What the mail session uses ----
    Email2 *getInternalEmail();
    Email2 *cloneWithReplacements(bool borrowBinaryBodies, LogBase &log);
    bool hasReplacementPatterns() const { return m_replacePatterns.getSize() > 0; }
    // Adds a (key, replacement) pair, or replaces the replacement of an existing key.
    bool setReplacePattern(const char *key, const char *replacement);
    // False, out empty, when the path (after the patterns) holds a control byte.
    [[nodiscard]] bool getSmtpReversePath(StringBuffer &out, LogBase &log);
    [[nodiscard]] bool getAllRecipientAddresses(ExtPtrArraySb &out, LogBase &log);
    uint32_t getApproxSendSize();
    void clearTo();
    void clearCc();
    void clearBcc();
    bool AddMultipleTo(XString &addresses);
    bool AddMultipleBcc(XString &addresses);
    bool hasHeaderField(const char *name, LogBase &log);
    bool getHeaderField(const char *name, StringBuffer &out, LogBase &log);
    bool getHeaderFieldQuiet(const char *name, StringBuffer &out);
    bool getHeaderFieldX(const char *name, XString &out, LogBase &log);
    bool addHeaderField(const char *name, const char *value, LogBase &log);
    void removeHeaderField(const char *name);
    void getBounceAddress(XString &out);
    void getUidl(StringBuffer &out);
    void getSigningHashAlgName(XString &out);

    // ---- What the bundle and the POP3 code read ----
    bool addBccRecipient(const char *name, const char *address, LogBase &log);
    void getSubjectUtf8(StringBuffer &out);
    [[nodiscard]] bool getFromFullUtf8(StringBuffer &out);
    [[nodiscard]] bool getFromName(StringBuffer &out);
    [[nodiscard]] bool getFromAddress(StringBuffer &out);
    void getToFullAddress(int index, StringBuffer &out);
    void get_LocalDate(SarvikSysTime &out);
    uint64_t getTotalSize();

    // ---- Loading MIME text (clsemail_load.cpp) ----
    // Replaces the e-mail by the one the text holds (S/MIME layers unwrapped with the given
    // certificates, which may be null), then repairs related parts nested the wrong way round.
    // assumeUtf8 is ignored for text whose first 50,000 bytes are 7-bit.
    bool setFromMimeText(StringBuffer &mime, bool releaseSource, SystemCerts *certs, bool assumeUtf8, LogBase &log);
    bool setFromMimeTextOwnCerts(StringBuffer &mime, bool releaseSource, bool assumeUtf8, LogBase &log);
    bool getEmailAsXml(bool withDeclaration, StringBuffer &out, LogBase &log);
    // multipart/related { multipart/alternative { text, html }, resources } becomes
    // multipart/alternative { text, multipart/related { html, resources } }; the mixed repair puts
    // a multipart/mixed inside a multipart/related outside it in the same way. False when memory
    // runs out, the e-mail then being left in part repaired.
    [[nodiscard]] bool checkFixAltRelatedNesting(LogBase &log);
    [[nodiscard]] bool checkFixRelMixNesting(LogBase &log);

    // The MIME text: SVX- fields included (getAsString) or left out by the given prefix.
    bool getAsString(XString &out) override;
    [[nodiscard]] bool assembleMimeSb(StringBuffer &out, const char *excludedPrefix, LogBase &log);
    void put_UncommonOptions(XString &options) override;
    [[nodiscard]] bool getCharsetName(StringBuffer &out);

    // S/MIME settings, stored for the signing and encryption of the mail session.
    int32_t m_pkcs7CryptAlg = 2;
    int32_t m_pkcs7KeyLength = 128;
    int32_t m_signingHashAlg = 1;
    bool m_signWithPss = false;
    bool m_encryptWithOaep = false;
    int32_t m_oaepHashAlg = 7;
    int32_t m_oaepMgfHashAlg = 1;
    bool m_prependHeaders = false;

private:
    // A MIME text is taken as 7-bit when this many leading bytes are.
    static constexpr uint32_t k7bitProbe = 50000;

    ClsEmail(_svEmailCommon *common, Email2 *email);
    // The e-mail when it is present and sound; a corrupt pointer is forgotten and reported.
    Email2 *checkedEmail(LogBase &log);
    bool addMultipleRecipients(int kind, XString &addresses);
    // The public attachment methods: the method log, the checks of the e-mail, then add (which
    // logs what it attaches), the content type and the closing line.
    bool addAttachment(const char *method, XString &outContentType,
                       const std::function<bool(Email2 &, StringBuffer &, LogBase &)> &add);
    bool addAlternativeBodyBytes(const uint8_t *bytes, uint32_t n, bool isText, const char *contentType, LogBase &log);
    bool setMbTextBody(const char *charset, const uint8_t *bytes, uint32_t n, StringBuffer &mediaType, LogBase &log);
    // The repair of one kind (kMultipartAlternative or kMultipartMixed) on the tree under root.
    [[nodiscard]] static bool repairRelatedNesting(Email2 *root, int kind, LogBase &log);

    _svEmailCommon *m_common;
    Email2 *m_email;
    ExtPtrArray m_replacePatterns;
};

} // namespace sarvik
