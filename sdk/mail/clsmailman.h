// ClsMailMan: the public mail-session object. It owns one SMTP connection, carries the connection
// settings of its bases and the SMTP settings, corrects port and TLS settings that do not fit
// together (AutoFix), and sends e-mail objects, MIME texts and distribution lists over SMTP.
#pragma once

#include <cstdint>

#include "sdk/core/clsbase.h"
#include "sdk/core/clstask.h"
#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/mail/pop3.h"
#include "sdk/mail/smtpconn.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/pki/cms/cades.h"

namespace sarvik {

// ---- the queue hand-off's values and directory (clsmailman_queue.cpp) ----

// The key text shared with the queue program: a constant of the file format, not a secret.
inline constexpr const char *kTarnixQueueKey = "k7tmbqe";

// A queue field's value: AES-128-CBC under the pass-phrase key of keyText, zero IV, PKCS#7 padding
// applied twice, standard Base64 on one line. An empty value stays empty (true).
[[nodiscard]] bool encryptQueueValue(LogBase &log, StringBuffer &value, const char *keyText);
// The reverse. Bytes that do not decrypt cleanly are kept as the decryption left them (true);
// false only when memory runs out.
[[nodiscard]] bool decryptQueueValue(StringBuffer &value, const char *keyText, LogBase &log);
// The queue directory the queue program announces; false (with the error) when it is not set.
[[nodiscard]] bool getQueueDirectory(StringBuffer &out, LogBase &log);

class ClsBinData;
class ClsEmail;
class SystemCerts;
class ClsEmailBundle;
class ClsPrivateKey;
class ClsStringArray;
class Email2;
class MimeMessage2;
class ProgressEvent;
class ProgressMonitor;
class SocketParams;

class ClsMailMan;

// The frame of a public method: the object locked for the whole call, its method log, no last-JSON
// data, a monitor for the event (total 0) and the SocketParams around it.
struct MailMethodFrame {
    MailMethodFrame(ClsMailMan *mm, const char *name, ProgressEvent *event);
    CritSecExitor lock;
    LogContextExitor ctx;
    ProgressMonitorPtr pmp;
    SocketParams sp;
};

// A public method's context opened in a log the caller names (the header lines of ClsBase), closed
// at the end of the scope.
class MethodLogInto {
public:
    MethodLogInto(const char *name, LogBase &log) : m_log(log) { ClsBase::startMethodLogInto(name, log); }
    ~MethodLogInto() { m_log.leaveContext(); }
    MethodLogInto(const MethodLogInto &) = delete;
    MethodLogInto &operator=(const MethodLogInto &) = delete;

private:
    LogBase &m_log;
};

class ClsMailMan : public _clsCades, public _clsTls, public _svMimeAssembler {
public:
    static constexpr int kClassId = 44;

    static ClsMailMan *createNewObject(); // null when memory is exhausted
    ~ClsMailMan() override;
    void dispose() override;

    // ---- settings (clsmailman.cpp) ----
    void put_SmtpHost(XString &host); // lower case, schemes and '/' removed, trimmed
    void get_SmtpHost(XString &out);
    void put_SmtpPort(int port); // 0 keeps the port
    int get_SmtpPort() const { return m_smtp.m_smtpPort; }
    void put_SmtpSsl(bool on) { m_smtp.m_smtpSsl = on; }
    bool get_SmtpSsl() const { return m_smtp.m_smtpSsl; }
    void put_SmtpUsername(XString &name);
    void put_SmtpPassword(XString &password);
    void put_SoRcvBuf(int n) override;
    void put_SoSndBuf(int n) override;
    void put_StartTLS(bool on);
    bool get_StartTLS();
    void put_StartTLSifPossible(bool on);
    void put_SmtpAuthMethod(XString &method);
    void put_SmtpLoginDomain(XString &domain);
    void put_OAuth2AccessToken(XString &token);
    void put_HeloHostname(XString &name);
    void put_AllOrNone(bool on);
    void put_AutoFix(bool on);
    void put_AutoGenMessageId(bool on);
    void put_SmtpPipelining(bool on);
    void put_SendIndividual(bool on);
    void put_DsnNotify(XString &v);
    void put_DsnEnvid(XString &v);
    void put_DsnRet(XString &v);
    void put_ReadTimeoutMs(int ms);
    void put_SentMimeLogPath(XString &path);
    void put_HeartbeatMs(int ms);
    uint32_t get_HeartbeatMs() const { return static_cast<uint32_t>(m_heartbeatMs); }
    uint32_t get_PercentDoneScale() const { return static_cast<uint32_t>(m_percentDoneScale); }
    // What the last SMTP operation left: its status word, the record of the conversation, the
    // refused and accepted recipients of the last send, the connect-failure reason.
    void get_SmtpStatusWord(XString &out);
    void get_SmtpSessionLog(XString &out);
    void getBadAddresses(ExtPtrArraySb &out);
    void getGoodAddresses(ExtPtrArraySb &out);
    int get_ConnectFailReason();

    // ---- the session steps every SMTP entry runs (clsmailman.cpp) ----
    void autoFix(LogBase &log);
    bool ensureSmtpConnection(SocketParams &sp, LogBase &log);
    bool ensureSmtpAuthenticated(SocketParams &sp, LogBase &log);
    bool ensureSmtpSession(SocketParams &sp, LogBase &log);
    bool CloseSmtpConnection(ProgressEvent *event, LogBase &log);
    bool closeSmtpConnectionEntry(ProgressEvent *event);

    // ---- sending an e-mail object (clsmailman_send.cpp) ----
    bool sendEmailOrQueue(ClsEmail *email, ProgressEvent *event);
    bool SendEmail(ClsEmail *email, ProgressEvent *event, LogBase &log);
    bool sendEmailInner(ClsEmail *email, bool resetProgress, SocketParams &sp, LogBase &log);
    Email2 *renderToMime_pt1(ClsEmail *email, LogBase &log);
    Email2 *createEmailForSending(ClsEmail *email, LogBase &log);
    bool renderToMime(ClsEmail *email, StringBuffer &out, LogBase &log);
    bool mimeAssembler(_svOutput *out, bool dotStuff, _svIoParams &io, LogBase &log) override;
    bool sendMimeInner(SmtpSend &job, bool resetProgress, SocketParams &sp, LogBase &log);
    bool nameMessageIdAfterConnection(SmtpSend &job, LogBase &log);
    void takeAddressLists(SmtpSend &job);

    // ---- S/MIME signing and encryption of a sending copy (clsmailman_smime.cpp) ----
    void put_OpaqueSigning(bool on);
    void put_IncludeCertChain(bool on);
    void put_IncludeRootCert(bool on);
    void put_OpaqueSignedFileName(XString &name);
    void put_DetachedSignatureFileName(XString &name);
    void put_EncryptedFileName(XString &name);
    // The copy signed and/or encrypted as the e-mail asks, with the e-mail's S/MIME options; null
    // (the reason logged) when that fails. The copy itself is left to the caller.
    Email2 *createSecureEmail(ClsEmail &email, Email2 &copy, LogBase &log);

    // ---- MIME text and quick mails (clsmailman_mime.cpp) ----
    bool SendMime(XString &from, XString &recipients, XString &mime, ProgressEvent *event);
    bool sendMimeText(XString &from, XString &recipients, XString &mime, SocketParams &sp, LogBase &log);
    bool SendMimeBytes(XString &from, XString &recipients, DataBuffer &mime, ProgressEvent *event);
    bool SendMimeBd(XString &from, XString &recipients, ClsBinData *bd, ProgressEvent *event);
    bool sendMimeBytesCore(XString &from, XString &recipients, DataBuffer &mime, bool *queueFile, ProgressEvent *event,
                           LogBase &log);
    bool QuickSend(XString &from, XString &to, XString &subject, XString &body, XString &smtpHost,
                   ProgressEvent *event);

    // ---- sending every e-mail of a bundle (clsmailman_bundle.cpp) ----
    bool SendBundle(ClsEmailBundle *bundle, ProgressEvent *event);

    // ---- the queue hand-off (clsmailman_queue.cpp) ----
    bool sendQ(ClsEmail *email, LogBase &log);
    // Writes one queue file: path null means the queue directory.
    bool sendMimeBytesQ(const char *from, const char *bounceAddr, const char *recipients, const char *path,
                        const DataBuffer &mime, LogBase &log);
    [[nodiscard]] bool addTarnixHeadersM(MimeMessage2 &fields, LogBase &log);
    bool tarnix_send(DataBuffer &queueFile);
    bool tarnixSend(DataBuffer &queueFile, LogBase &log);
    // Restores the settings a queue file carries into the session and fills the job with its
    // envelope and message (borrowed from queueFile). False without a log line when the bytes are
    // not a queue file.
    bool loadQueueFile(const DataBuffer &queueFile, SmtpSend &job, LogBase &log);

    // ---- distribution lists (clsmailman_list.cpp) ----
    bool SendToDistributionList(ClsEmail *email, ClsStringArray *list, ProgressEvent *event);
    bool sendToDL(ClsStringArray *list, ClsEmail *email, SocketParams &sp, LogBase &log);
    bool SendMimeToList(XString &from, XString &listPath, XString &mime, ProgressEvent *event);
    bool sendMimeToDistList(ClsStringArray *list, const StringBuffer &from, const StringBuffer &mime, SocketParams &sp,
                            LogBase &log);

    // ---- connection control and verification (clsmailman_control.cpp) ----
    bool OpenSmtpConnection(ProgressEvent *event);
    bool SmtpConnect(ProgressEvent *event);
    bool SmtpAuthenticate(ProgressEvent *event);
    bool SmtpReset(ProgressEvent *event);
    bool SmtpNoop(ProgressEvent *event);
    bool SmtpSendRawCommand(XString &command, XString &charset, bool base64, XString &reply, ProgressEvent *event);
    bool IsSmtpDsnCapable(ProgressEvent *event);
    bool VerifySmtpConnection(ProgressEvent *event);
    bool VerifySmtpLogin(ProgressEvent *event);
    bool VerifyRecipients(ClsEmail *email, ClsStringArray *badAddresses, ProgressEvent *event);

    // ---- POP3 settings and session methods (clsmailman_pop3.cpp) ----
    void put_MailHost(XString &host);
    void put_MailPort(int port);
    void put_PopUsername(XString &name);
    void put_PopPassword(XString &password);
    void put_PopSsl(bool on) { m_pop3.m_popSsl = on; }
    bool get_PopSsl() const { return m_pop3.m_popSsl; }
    void put_Pop3Stls(bool on) { m_pop3.m_pop3Stls = on; }
    bool get_Pop3Stls() const { return m_pop3.m_pop3Stls; }
    void put_MaxCount(int n) { m_maxCount = n; }
    void put_SizeLimit(int n) { m_sizeLimit = n; }
    void put_ImmediateDelete(bool on) { m_immediateDelete = on; }
    void put_AutoUnwrapSecurity(bool on) { m_unwrapSecurity = on; }
    void put_Filter(XString &expression);
    void autoFixPopSettings(LogBase &log);
    bool Pop3Connect(ProgressEvent *event);
    bool Pop3Authenticate(ProgressEvent *event);
    bool Pop3BeginSession(ProgressEvent *event);
    bool Pop3EndSession(ProgressEvent *event);
    bool Pop3EndSessionNoQuit(ProgressEvent *event);
    bool Pop3Noop(ProgressEvent *event);
    bool Pop3Reset(ProgressEvent *event);
    bool Pop3SendRawCommand(XString &command, XString &charset, XString &response, ProgressEvent *event);
    bool VerifyPopLogin(ProgressEvent *event);
    bool VerifyPopConnection(ProgressEvent *event);
    int CheckMail(ProgressEvent *event);
    int GetMailboxCount(ProgressEvent *event);
    uint32_t GetMailboxTotalSize(ProgressEvent *event);
    bool GetMailboxInfoXml(XString &out, ProgressEvent *event);
    ClsStringArray *GetUidls(ProgressEvent *event);
    int GetSizeByUidl(XString &uidl, ProgressEvent *event);

    // ---- fetching and deleting POP3 mail (clsmailman_fetch.cpp) ----
    ClsEmailBundle *GetAllHeaders(int bodyLines, ProgressEvent *event);
    ClsEmailBundle *GetHeaders(int bodyLines, int firstIndex, int lastIndex, ProgressEvent *event);
    ClsEmail *FetchSingleHeader(int bodyLines, int msgNum, ProgressEvent *event);
    ClsEmail *FetchSingleHeaderByUidl(int bodyLines, XString &uidl, ProgressEvent *event);
    ClsEmailBundle *FetchMultipleHeaders(ClsStringArray *uidls, int bodyLines, ProgressEvent *event);
    ClsEmailBundle *CopyMail(ProgressEvent *event);
    ClsEmailBundle *TransferMail(ProgressEvent *event);
    ClsEmail *FetchEmail(XString &uidl, ProgressEvent *event);
    ClsEmail *GetFullEmail(ClsEmail *email, ProgressEvent *event);
    ClsEmail *FetchByMsgnum(int msgNum, ProgressEvent *event);
    ClsEmailBundle *FetchMultiple(ClsStringArray *uidls, ProgressEvent *event);
    bool FetchMime(XString &uidl, DataBuffer &out, ProgressEvent *event);
    bool FetchMimeBd(XString &uidl, ClsBinData *out, ProgressEvent *event);
    bool FetchMimeByMsgnum(int msgNum, DataBuffer &out, ProgressEvent *event);
    ClsStringArray *FetchMultipleMime(ClsStringArray *uidls, ProgressEvent *event);
    ClsStringArray *TransferMultipleMime(ClsStringArray *uidls, ProgressEvent *event);
    bool DeleteEmail(ClsEmail *email, ProgressEvent *event);
    bool DeleteByUidl(XString &uidl, ProgressEvent *event);
    bool DeleteByMsgnum(int msgNum, ProgressEvent *event);
    bool DeleteBundle(ClsEmailBundle *bundle, ProgressEvent *event);
    bool DeleteMultiple(ClsStringArray *uidls, ProgressEvent *event);

    // ---- the SSH tunnel the SMTP connections run through (clsmailman_tunnel.cpp) ----
    bool SshOpenTunnel(XString &host, int port, ProgressEvent *event);
    bool SshAuthenticatePw(XString &user, XString &password, ProgressEvent *event);
    bool SshAuthenticatePk(XString &user, ClsPrivateKey &key, ProgressEvent *event);
    bool SshCloseTunnel(ProgressEvent *event); // always true

    // ---- background tasks (clsmailman_tasks.cpp) ----
    // The task function that runs the method of that name from a ClsTask (the task's caller is
    // this object); null for a method that cannot run as a task. The UIDL form of
    // FetchSingleHeader is "FetchSingleHeaderByUidl".
    static TaskFunction taskFunction(const char *method);

    SmtpConnImpl &smtpConnection() { return m_smtp; }
    Pop3 &pop3Session() { return m_pop3; }

private:
    bool sshOpenTunnel(XString &host, int port, SocketParams &sp, LogBase &log);
    // On the SMTP side's tunnel, else on the POP3 side's; false with neither.
    bool sshAuthenticatePw(XString &user, XString &password, SocketParams &sp, LogBase &log);
    bool sshAuthenticatePk(XString &user, ClsPrivateKey &key, SocketParams &sp, LogBase &log);
    void sshCloseTunnel(SocketParams &sp, LogBase &log);
    ClsMailMan();
    // Switches one of StartTLS and SmtpSsl off when both are on: StartTLS on port 465, else SmtpSsl.
    void resolveTlsConflict();
    // The envelope and the DSN settings as the connection will use them, checked before any
    // connection is made.
    bool checkEnvelope(const SmtpSend &job, LogBase &log);
    bool copyDsnParams(LogBase &log);
    bool initSmtp(const char *entry, bool connectOnly, ProgressEvent *event);
    // Runs a SMTP entry that needs a session first (RSET, NOOP).
    bool sessionThen(const char *entry, bool (SmtpConnImpl::*op)(SocketParams &, LogBase &), ProgressEvent *event);
    bool sendToListIndividually(ClsStringArray *list, ClsEmail *email, SmtpSend &job, StringBuffer &mime,
                                SocketParams &sp, LogBase &log);
    void restoreQueueSettings(const MimeMessage2 &fields, LogBase &log);
    // clsmailman_smime.cpp
    Email2 *signForSending(ClsEmail &email, Email2 &copy, SystemCerts &certs, LogBase &log);
    bool sendToListInBatches(ClsStringArray *list, ClsEmail *email, SmtpSend &job, StringBuffer &mime, SocketParams &sp,
                             LogBase &log);

    // clsmailman_pop3.cpp: the frame's connect-and-login step, with the connect-failure reason kept.
    bool ensurePop3Transaction(SocketParams &sp, LogBase &log);
    bool endPop3Session(bool sendQuit, ProgressEvent *event, LogBase &log);
    bool verifyPop(const char *name, bool login, ProgressEvent *event);
    // clsmailman_fetch.cpp
    // The frame's step with the method's error line (none: null).
    bool pop3TransactionFor(SocketParams &sp, LogBase &log, const char *error = "Failed to ensure transaction state.");
    bool mailboxStat(SocketParams &sp, int &count, LogBase &log);
    bool sizeByNumber(int msgNum, const char *error, SocketParams &sp, LogBase &log);
    ClsEmailBundle *fetchHeaders(int bodyLines, int first, int last, SocketParams &sp, bool &partial, LogBase &log);
    ClsEmailBundle *fetchFullEmails(int first, int last, SocketParams &sp, bool deleteThem, bool &partial,
                                    LogBase &log);
    ClsEmail *fetchRunMessage(int k, const Pop3Uidls &listed, SocketParams &sp, int &msgNum, bool &skipped,
                              LogBase &log);
    bool reconnectForRun(bool byUidl, SocketParams &sp, LogBase &log);
    ClsEmailBundle *copyOrTransfer(const char *name, bool deleteThem, ProgressEvent *event);
    ClsEmailBundle *fetchHeadersByUidl(ClsStringArray *uidls, int bodyLines, SocketParams &sp, bool &partial,
                                       LogBase &log);
    ClsEmailBundle *fetchFullEmailsByUidl(ClsStringArray *uidls, SocketParams &sp, bool &partial, LogBase &log);
    ClsStringArray *fetchFullMimeByUidl(ClsStringArray *uidls, SocketParams &sp, bool deleteThem, bool &partial,
                                        LogBase &log);
    ClsStringArray *multipleMime(const char *name, ClsStringArray *uidls, bool deleteThem, ProgressEvent *event);
    ClsEmail *fetchFullByUidl(const StringBuffer &uidl, ProgressEvent *event, LogBase &log);
    bool fetchMimeByUidl(const StringBuffer &uidl, DataBuffer &out, ProgressEvent *event, LogBase &log);
    bool keepsEmail(ClsEmail *email, LogBase &log);
    bool deleteByUidlCore(const StringBuffer &uidl, bool fromEmail, ProgressEvent *event, LogBase &log);
    bool deleteMany(const char *name, ClsEmailBundle *bundle, ClsStringArray *uidls, ProgressEvent *event);
    bool needsPop3Listings(SocketParams &sp, bool sizes, bool uidls, bool uidlFailureIsFatal, LogBase &log);

    SmtpConnImpl m_smtp;
    Pop3 m_pop3;
    int m_maxCount = 0;
    int m_sizeLimit = 0;
    bool m_immediateDelete = false;
    bool m_unwrapSecurity = true;
    StringBuffer m_filter;
    bool m_autoFix = true;
    bool m_autoGenMessageId = true;
    bool m_smtpPipelining = true;
    bool m_sendIndividual = true;
    // S/MIME
    bool m_opaqueSigning = true;
    bool m_includeCertChain = true;
    bool m_includeRootCert = true;
    StringBuffer m_opaqueSignedFileName{"smime.p7m"};
    StringBuffer m_detachedSignatureFileName{"smime.p7s"};
    StringBuffer m_encryptedFileName{"smime.p7m"};
    StringBuffer m_dsnNotify;
    StringBuffer m_dsnEnvid;
    StringBuffer m_dsnRet;
    int m_heartbeatMs = 0;
    int m_percentDoneScale = 100;
    ExtPtrArraySb m_badAddresses;
    ExtPtrArraySb m_goodAddresses;
};

} // namespace sarvik
