// The mail wrappers: SvMailMan over the mail session (ClsMailMan) and SvEmail over the e-mail
// object (ClsEmail). Texts are 8-bit, in the wrapper's text form.
#pragma once

#include "sdk/api/svbase.h"

namespace sarvik {

class ClsEmail;
class ClsMailMan;
class SvByteData;
class SvString;

class SvEmail : public SvMultiByteBase {
public:
    SvEmail();
    ~SvEmail() override = default;

    void put_Body(const char *text);
    void put_From(const char *from);
    void put_Subject(const char *subject);
    // contentType receives the type chosen for the file; false when it has no string object.
    bool AddFileAttachment(const char *path, SvString &contentType);
    // The bytes attached under the file name, as a file of that name would be; contentType as above.
    bool AddDataAttachment(const char *fileName, SvByteData &data, SvString &contentType);
    bool AddHtmlAlternativeBody(const char *html);
    // A null display name adds the address alone.
    bool AddTo(const char *name, const char *address);

private:
    ClsEmail *impl() const;
};

class SvMailMan : public SvClassWithCallbacks {
public:
    SvMailMan();
    ~SvMailMan() override = default;

    void put_SmtpHost(const char *host);
    void put_SmtpUsername(const char *user);
    void put_SmtpPassword(const char *password);
    // These two reach the session without the validity test; 0 keeps the port.
    void put_SmtpPort(int port);
    void put_SmtpSsl(bool on);
    // The TLS settings of the session's connections.
    void put_RequireSslCertVerify(bool on);
    void put_SslAllowedCiphers(const char *ciphers);

    // Sends a copy of the e-mail; false without touching the network when the argument is not a
    // live wrapper.
    bool SendEmail(SvEmail &email);
    bool CloseSmtpConnection();
    // The word that sums up the last SMTP call: "Success", "AuthFailure" when the server refused the
    // login, "ConnectFailed", "DataFailure", ... (null when it cannot be given).
    const char *smtpStatusWord();

private:
    ClsMailMan *impl() const;
};

} // namespace sarvik
