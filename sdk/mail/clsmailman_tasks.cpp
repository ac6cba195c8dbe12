// The mail session's methods as background tasks: one table entry per method, with the kinds of
// its arguments by index and the kind of its result.
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/taskcall.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/clsemailbundle.h"
#include "sdk/pubkey/clsprivatekey.h"

namespace sarvik {

namespace {

using MailTaskKind = TaskResultKind;

struct MailManTasks {
    // In each lambda m is the session, a the arguments, e the progress event and r the result. The
    // lambdas capture nothing, so a task's state has to come in through these four. The returned
    // bool tells whether the call worked, and the entry's kind must fit the r method used:
    // object() for kObject, bytes() for kBytes, text() for kText, number() for kInt and kUint.
    static constexpr TaskEntry<ClsMailMan> kTable[] = {
        {"CheckMail", "", MailTaskKind::kInt,
         [](auto &m, auto &, auto e, auto &r) {
             // The count doubles as the error sign: 0 is a good result with no mail, while -1 is
             // stored as a number but marked as failed.
             const int n = m.CheckMail(e);
             return r.number(n, n >= 0);
         }},
        {"CloseSmtpConnection", "", MailTaskKind::kBoolStatus,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.closeSmtpConnectionEntry(e)); }},
        {"CopyMail", "", MailTaskKind::kObject, [](auto &m, auto &, auto e, auto &r) { return r.object(m.CopyMail(e)); }},
        {"DeleteBundle", "O", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // o<T>() can give null, and the && then returns false before the session is called.
             // The entries with object arguments below follow the same pattern.
             auto *bundle = a.template o<ClsEmailBundle>(0);
             return bundle && r.ok(m.DeleteBundle(bundle, e));
         }},
        {"DeleteByMsgnum", "I", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) { return r.ok(m.DeleteByMsgnum(a.i(0), e)); }},
        {"DeleteByUidl", "S", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) { return r.ok(m.DeleteByUidl(a.s(0), e)); }},
        {"DeleteEmail", "O", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // The object is fetched into a local first because it is needed twice, for the test
             // and for the call.
             auto *email = a.template o<ClsEmail>(0);
             return email && r.ok(m.DeleteEmail(email, e));
         }},
        {"DeleteMultiple", "O", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // The kind here is O although the object is a string array; the other string array
             // entries use A. The lambda reads both in the same way.
             auto *uidls = a.template o<ClsStringArray>(0);
             return uidls && r.ok(m.DeleteMultiple(uidls, e));
         }},
        {"FetchByMsgnum", "I", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) { return r.object(m.FetchByMsgnum(a.i(0), e)); }},
        {"FetchEmail", "S", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) { return r.object(m.FetchEmail(a.s(0), e)); }},
        {"FetchMime", "S", MailTaskKind::kBytes,
         [](auto &m, auto &a, auto e, auto &r) { return r.ok(m.FetchMime(a.s(0), r.bytes(), e)); }},
        {"FetchMimeBd", "SO", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // Index 1, because the string takes index 0. The bytes go into the caller's own
             // object, so the task's result is just a status, unlike FetchMime, which fills
             // r.bytes().
             auto *bd = a.template o<ClsBinData>(1);
             return bd && r.ok(m.FetchMimeBd(a.s(0), bd, e));
         }},
        {"FetchMimeByMsgnum", "I", MailTaskKind::kBytes,
         [](auto &m, auto &a, auto e, auto &r) { return r.ok(m.FetchMimeByMsgnum(a.i(0), r.bytes(), e)); }},
        {"FetchMultiple", "A", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) {
             // The result is an object made by the session, so r.object() takes the returned
             // pointer and its answer becomes the success of the task.
             auto *uidls = a.template o<ClsStringArray>(0);
             return uidls && r.object(m.FetchMultiple(uidls, e));
         }},
        {"FetchMultipleHeaders", "AI", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) {
             // The array is tested before the call, but the integer at index 1 needs no such test:
             // it is passed by value.
             auto *uidls = a.template o<ClsStringArray>(0);
             return uidls && r.object(m.FetchMultipleHeaders(uidls, a.i(1), e));
         }},
        {"FetchMultipleMime", "A", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) {
             // Differs from FetchMultiple only in the session method; argument and result travel
             // the same way.
             auto *uidls = a.template o<ClsStringArray>(0);
             return uidls && r.object(m.FetchMultipleMime(uidls, e));
         }},
        {"FetchSingleHeader", "II", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) { return r.object(m.FetchSingleHeader(a.i(0), a.i(1), e)); }},
        {"FetchSingleHeaderByUidl", "IS", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) { return r.object(m.FetchSingleHeaderByUidl(a.i(0), a.s(1), e)); }},
        {"GetAllHeaders", "I", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) { return r.object(m.GetAllHeaders(a.i(0), e)); }},
        {"GetFullEmail", "O", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) {
             // The e-mail passed in is only an argument here; the task's result is the separate
             // pointer that GetFullEmail returns.
             auto *email = a.template o<ClsEmail>(0);
             return email && r.object(m.GetFullEmail(email, e));
         }},
        {"GetHeaders", "III", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) { return r.object(m.GetHeaders(a.i(0), a.i(1), a.i(2), e)); }},
        {"GetMailboxCount", "", MailTaskKind::kInt,
         [](auto &m, auto &, auto e, auto &r) {
             // As with CheckMail, an empty mailbox gives 0 and succeeds, and only a negative count
             // fails.
             const int n = m.GetMailboxCount(e);
             return r.number(n, n >= 0);
         }},
        // 0 is both an empty mailbox and a failure: the session says which.
        {"GetMailboxTotalSize", "", MailTaskKind::kUint,
         [](auto &m, auto &, auto e, auto &r) {
             // The size is unsigned, so no negative value is left to mark an error. A size of 5000
             // succeeds without a look at the session; 0 succeeds only if the POP3 session is
             // still in its transaction state. The call must come first, since that state is
             // judged as the call left it.
             const uint32_t n = m.GetMailboxTotalSize(e);
             return r.number(n, n != 0 || m.pop3Session().isInTransaction());
         }},
        {"GetMailboxInfoXml", "", MailTaskKind::kText,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.GetMailboxInfoXml(r.text(), e)); }},
        // Every message has a size: 0 is the failure.
        {"GetSizeByUidl", "S", MailTaskKind::kInt,
         [](auto &m, auto &a, auto e, auto &r) {
             // The test is stricter than for the counts: 0 fails here as well as a negative
             // number, so only a size from 1 up is a success.
             const int n = m.GetSizeByUidl(a.s(0), e);
             return r.number(n, n > 0);
         }},
        {"GetUidls", "", MailTaskKind::kObject, [](auto &m, auto &, auto e, auto &r) { return r.object(m.GetUidls(e)); }},
        {"IsSmtpDsnCapable", "", MailTaskKind::kBool,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.IsSmtpDsnCapable(e)); }},
        {"OpenSmtpConnection", "", MailTaskKind::kBoolStatus,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.OpenSmtpConnection(e)); }},
        {"Pop3Authenticate", "", MailTaskKind::kBoolStatus,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.Pop3Authenticate(e)); }},
        {"Pop3BeginSession", "", MailTaskKind::kBoolStatus,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.Pop3BeginSession(e)); }},
        {"Pop3Connect", "", MailTaskKind::kBoolStatus,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.Pop3Connect(e)); }},
        {"Pop3EndSession", "", MailTaskKind::kBoolStatus,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.Pop3EndSession(e)); }},
        {"Pop3EndSessionNoQuit", "", MailTaskKind::kBool,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.Pop3EndSessionNoQuit(e)); }},
        {"Pop3Noop", "", MailTaskKind::kBoolStatus, [](auto &m, auto &, auto e, auto &r) { return r.ok(m.Pop3Noop(e)); }},
        {"Pop3Reset", "", MailTaskKind::kBoolStatus, [](auto &m, auto &, auto e, auto &r) { return r.ok(m.Pop3Reset(e)); }},
        {"Pop3SendRawCommand", "SS", MailTaskKind::kText,
         [](auto &m, auto &a, auto e, auto &r) { return r.ok(m.Pop3SendRawCommand(a.s(0), a.s(1), r.text(), e)); }},
        {"QuickSend", "SSSSS", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // Five strings of the same type: the compiler can't notice two swapped indexes, so
             // their order must stay that of QuickSend's parameters.
             return r.ok(m.QuickSend(a.s(0), a.s(1), a.s(2), a.s(3), a.s(4), e));
         }},
        {"SendBundle", "O", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // A missing bundle ends the task as failed before any sending starts.
             auto *bundle = a.template o<ClsEmailBundle>(0);
             return bundle && r.ok(m.SendBundle(bundle, e));
         }},
        // Through the queue when the options say "SendQ", as the direct call.
        {"SendEmail", "O", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // Calls the shared send-or-queue step and not a plain send, so a task and a direct
             // call choose the same route for the same options.
             auto *email = a.template o<ClsEmail>(0);
             return email && r.ok(m.sendEmailOrQueue(email, e));
         }},
        {"SendMime", "SSS", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) { return r.ok(m.SendMime(a.s(0), a.s(1), a.s(2), e)); }},
        {"SendMimeBd", "SSO", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // The object is the third argument, after two strings, hence index 2. SendMimeBytes
             // below has the same shape but takes its data by a.d(2), with no null test.
             auto *bd = a.template o<ClsBinData>(2);
             return bd && r.ok(m.SendMimeBd(a.s(0), a.s(1), bd, e));
         }},
        {"SendMimeBytes", "SSD", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) { return r.ok(m.SendMimeBytes(a.s(0), a.s(1), a.d(2), e)); }},
        {"SendMimeToList", "SSS", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) { return r.ok(m.SendMimeToList(a.s(0), a.s(1), a.s(2), e)); }},
        {"SendToDistributionList", "OA", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // Both objects are looked up before either is tested, and the send runs only when
             // both are present.
             auto *email = a.template o<ClsEmail>(0);
             auto *list = a.template o<ClsStringArray>(1);
             return email && list && r.ok(m.SendToDistributionList(email, list, e));
         }},
        {"SmtpAuthenticate", "", MailTaskKind::kBoolStatus,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.SmtpAuthenticate(e)); }},
        {"SmtpConnect", "", MailTaskKind::kBoolStatus, [](auto &m, auto &, auto e, auto &r) { return r.ok(m.SmtpConnect(e)); }},
        {"SmtpNoop", "", MailTaskKind::kBoolStatus, [](auto &m, auto &, auto e, auto &r) { return r.ok(m.SmtpNoop(e)); }},
        {"SmtpReset", "", MailTaskKind::kBoolStatus, [](auto &m, auto &, auto e, auto &r) { return r.ok(m.SmtpReset(e)); }},
        {"SmtpSendRawCommand", "SSB", MailTaskKind::kText,
         [](auto &m, auto &a, auto e, auto &r) {
             // The reply is written to r.text() during the call, while r.ok() records the returned
             // status. The kind is therefore kText although the method itself returns a bool.
             return r.ok(m.SmtpSendRawCommand(a.s(0), a.s(1), a.b(2), r.text(), e));
         }},
        {"SshAuthenticatePk", "SO", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // The session method takes the key by reference, so the null test has to stand before
             // the dereference. The && guarantees that order.
             auto *key = a.template o<ClsPrivateKey>(1);
             return key && r.ok(m.SshAuthenticatePk(a.s(0), *key, e));
         }},
        {"SshAuthenticatePw", "SS", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) { return r.ok(m.SshAuthenticatePw(a.s(0), a.s(1), e)); }},
        {"SshCloseTunnel", "", MailTaskKind::kBoolStatus,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.SshCloseTunnel(e)); }},
        {"SshOpenTunnel", "SI", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) { return r.ok(m.SshOpenTunnel(a.s(0), a.i(1), e)); }},
        {"TransferMail", "", MailTaskKind::kObject,
         [](auto &m, auto &, auto e, auto &r) { return r.object(m.TransferMail(e)); }},
        {"TransferMultipleMime", "A", MailTaskKind::kObject,
         [](auto &m, auto &a, auto e, auto &r) {
             // A null array fails the task at once; otherwise the bundle of results is whatever
             // pointer the session returns, passed on through r.object().
             auto *uidls = a.template o<ClsStringArray>(0);
             return uidls && r.object(m.TransferMultipleMime(uidls, e));
         }},
        {"VerifyPopConnection", "", MailTaskKind::kBool,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.VerifyPopConnection(e)); }},
        {"VerifyPopLogin", "", MailTaskKind::kBool,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.VerifyPopLogin(e)); }},
        {"VerifyRecipients", "OA", MailTaskKind::kBoolStatus,
         [](auto &m, auto &a, auto e, auto &r) {
             // The second object is an argument like the first, so the caller keeps hold of it and
             // the task's own result is only the status.
             auto *email = a.template o<ClsEmail>(0);
             auto *bad = a.template o<ClsStringArray>(1);
             return email && bad && r.ok(m.VerifyRecipients(email, bad, e));
         }},
        {"VerifySmtpConnection", "", MailTaskKind::kBool,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.VerifySmtpConnection(e)); }},
        {"VerifySmtpLogin", "", MailTaskKind::kBool,
         [](auto &m, auto &, auto e, auto &r) { return r.ok(m.VerifySmtpLogin(e)); }},
    };
};

} // namespace

// The way into the table from outside, since MailManTasks is local to this source file. A session
// method can be run as a task by name only after it has an entry above.
TaskFunction ClsMailMan::taskFunction(const char *method) {
    return taskFunctionOf<MailManTasks>(method);
}

} // namespace sarvik
