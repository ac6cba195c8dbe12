/*
 * Sends a reservation's mail by one of two routes that share the recipient check, the session
 * setup and sendAndClose. The PDF route fetches the tickets through the link it has built; when
 * the download fails or its bytes do not start like a PDF, it hands over to the link route, which
 * starts afresh with its own session, mail and link. The context brings in the HTTP client and the
 * callbacks and takes back loginRefused. Everything that can stop a mail comes before SendEmail;
 * what follows acceptance no longer changes the result.
 */
#include "dispatcher/ticketmail.h"

#include <cstring>

#include "dispatcher/installation.h"
#include "dispatcher/statustext.h"
#include "dispatcher/text.h"
#include "platform/os/clock.h"
#include "sdk/api/svcallbacks.h"
#include "sdk/api/svhttp.h"
#include "sdk/api/svmail.h"
#include "sdk/api/svstring.h"

namespace quorvel {

namespace {

// The PDF mail's bodies are intro, follow-link line, link and footer; the link mail's are intro,
// link and footer. Each body is joined as UTF-8 and converted by toAnsi in one go.
const char kIntroPdf[] =
    "Bonjour,\nSuite à votre achat, veuillez trouver ci-joint vos eTickets.\nVous pouvez présenter "
    "le soir du spectacle une impression de ces tickets ou la version numérique sur votre "
    "téléphone\n\n";
const char kFollowLink[] = "Vous pouvez également suivre ce lien pour accéder à vos eTickets:\n";
const char kIntroPdfHtml[] = "<html><body><p>Bonjour,</p><p>Suite à votre achat, veuillez trouver ci-joint vos "
                             "eTickets.</p><p>Vous pouvez présenter le soir du spectacle une impression de ces "
                             "tickets ou la version numérique sur votre téléphone</p><p></p>";
const char kFollowLinkHtml[] = "<p>Vous pouvez également suivre ce lien pour accéder à vos eTickets:</p>";
const char kIntroLink[] = "Bonjour,\nSuite à votre achat, nous avons le plaisir de vous communiquer ci-dessous un lien "
                          "pour l'accès à vos eTickets.\nVous pouvez présenter avant le spectacle une impression de "
                          "ces tickets ou la version numérique sur votre téléphone.\n";
const char kIntroLinkHtml[] = "<html><body><p>Bonjour,</p><p>Suite à votre achat, nous avons le plaisir de vous "
                              "communiquer ci-dessous un lien pour l'accès à vos eTickets.</p><p>Vous pouvez "
                              "présenter avant le spectacle une impression de ces tickets ou la version numérique "
                              "sur votre téléphone.</p>";

std::string textFooter(const Installation &inst) {
    return "\nMerci\n\nL'équipe du Vantoria\n\n" + inst.street + "\n" + inst.town + "\n\n" + inst.phone1 + "\n" +
           inst.phone2 + "\n" + inst.smtpUser;
}

std::string htmlFooter(const Installation &inst) {
    return "<p>Merci</p><p>L'équipe du Vantoria</p><p>" + inst.street + "</p><p>" + inst.town + "</p><p></p><p>" +
           inst.phone1 + "</p><p>" + inst.phone2 + "</p><p>" + inst.smtpUser + "</p>";
}

std::string linkParagraph(const std::string &link) {
    return "<p><a href=\"" + link + "\">Lien vers eTickets</a></p>";
}

void configureSession(sarvik::SvMailMan &mm, const Installation &inst) {
    mm.put_SmtpHost(toAnsi(inst.smtpHost).c_str());
    mm.put_SmtpUsername(toAnsi(inst.smtpUser).c_str());
    std::string password = toAnsi(inst.smtpPassword);
    mm.put_SmtpPassword(password.c_str());
    // Wipes this copy of the password before its memory is released. A plain memset could be
    // optimised away, since the string is not read again.
    explicit_bzero(&password[0], password.size());
    mm.put_SmtpSsl(inst.smtpImplicitTls);
    mm.put_SmtpPort(inst.smtpPort);
    // The session sends the account's password: only to a server whose certificate checks out, and
    // over the strong cipher suites alone.
    mm.put_RequireSslCertVerify(true);
    mm.put_SslAllowedCiphers("best-practices");
}

void composeSubject(sarvik::SvEmail &email, int32_t order) {
    email.put_Subject(
        toAnsi(format("Vos eTickets pour le spectacle au Vantoria - Ref commande %u", static_cast<unsigned>(order)))
            .c_str());
}

// The customer's address from the status: 0, kNoRecipient or kBadRecipient (reported).
int recipientOf(const Reservation &r, std::string &out) {
    if (!findRecipient(r.status, out)) return kNoRecipient;
    // An empty "[]" is found by findRecipient but refused here, so it is reported as a bad
    // recipient, not a missing one.
    if (isOneAddress(out)) return 0;
    print(format("Adresse e-mail invalide [%s] : rien n'est envoyé\n", out.c_str()));
    return kBadRecipient;
}

// Sends, reports and closes, once the reservation is found still due; the last lines of both mail
// builders.
int sendAndClose(sarvik::SvMailMan &mm, sarvik::SvEmail &email, const std::string &recipient, const char *sent,
                 MailContext &ctx) {
    // Asked this late because the ticket download may have taken long enough for the reservation
    // to change. An empty callback means no check.
    if (ctx.stillDue && !ctx.stillDue()) return kNoLongerDue;
    if (!mm.SendEmail(email)) {
        const char *why = mm.lastErrorText();
        printAnsi(std::string(why ? why : "") + "\r\n");
        const char *status = mm.smtpStatusWord();
        // Each failed send sets the flag anew, and a null status word counts as no login refusal.
        ctx.loginRefused = status && std::strcmp(status, "AuthFailure") == 0;
        return kEmptyOrNotSent;
    }
    // Runs before the prints and the close, so the caller learns of the sent mail even if one of
    // them goes wrong.
    if (ctx.onAccepted) ctx.onAccepted();
    print(format("eTickets envoyé à %s\n", recipient.c_str()));
    // The mail is already accepted, so a failed close is only printed; an error result would make
    // it look unsent.
    if (!mm.CloseSmtpConnection()) printAnsi("Connection to SMTP server not closed cleanly.\r\n");
    printAnsi(std::string(sent) + "\r\n");
    return 0;
}

// The ticket download's whole time: the client asks at every heartbeat, and this answers "give
// up" once the installation's deadline has passed, however steadily the bytes trickle in.
class DownloadDeadline : public sarvik::SvCallbacks::Base {
public:
    // The time runs from construction, so the object is created right before the request. The
    // limit is in milliseconds: 30 seconds give 30000.
    DownloadDeadline(sarvik::SvHttp &http, int seconds)
        : m_http(http), m_start(platform::getTickCount()), m_limitMs(static_cast<uint32_t>(seconds) * 1000) {
        m_http.put_EventCallbackObject(this);
    }
    // The client outlives this object, so the callback is taken back here; otherwise the client
    // would keep a dangling pointer.
    ~DownloadDeadline() override { m_http.put_EventCallbackObject(nullptr); }
    // A copy's destructor would unregister the callback while the original still needs it.
    DownloadDeadline(const DownloadDeadline &) = delete;
    DownloadDeadline &operator=(const DownloadDeadline &) = delete;

    // Unsigned subtraction survives a wrap of the 32-bit tick count: a start of 0xFFFFFF00 and a
    // present 0x100 give 0x200, or 512 ms.
    void AbortCheck(bool *abort) override { *abort = platform::getTickCount() - m_start >= m_limitMs; }

private:
    sarvik::SvHttp &m_http;
    uint32_t m_start;
    uint32_t m_limitMs;
};

// The ticket's PDF from the link, within the installation's size and time; false on any failure.
bool fetchTickets(const std::string &url, sarvik::SvBinData &out, MailContext &ctx) {
    // Not referred to again, yet needed: it watches the download from its constructor until it
    // leaves scope on return.
    DownloadDeadline deadline(ctx.http, ctx.inst.ticketDeadlineSecs);
    return ctx.http.QuickGetBd(url.c_str(), out);
}

} // namespace

std::string linkPrefix(const Installation &inst) {
    return inst.linkScheme + inst.ticketHost + "/zp/xyz/etickets.php?r=";
}

int sendTicketsWithPdf(const Reservation &r, MailContext &ctx) {
    std::string recipient;
    if (const int rc = recipientOf(r, recipient)) return rc;
    const int32_t order = orderNumber(r.status);
    sarvik::SvMailMan mm;
    TicketLink link;
    if (const int rc = buildTicketLink(r, CheckWidth::Pdf, ctx.qr, linkPrefix(ctx.inst), link)) return rc;
    printAnsi(link.url);
    configureSession(mm, ctx.inst);
    sarvik::SvEmail email;
    composeSubject(email, order);
    // The inner parentheses make a std::string first; without them two character arrays would be
    // added, which does not compile.
    email.put_Body(toAnsi(kIntroPdf + (kFollowLink + link.url) + "\n" + textFooter(ctx.inst)).c_str());
    email.AddHtmlAlternativeBody(toAnsi(std::string(kIntroPdfHtml) + kFollowLinkHtml + linkParagraph(link.url) +
                                        "<p></p>" + htmlFooter(ctx.inst))
                                     .c_str());
    // smtpUser serves as login, sender address and footer contact, so it has to be a full mail
    // address.
    email.put_From(toAnsi("Réservations Vantoria <" + ctx.inst.smtpUser + ">").c_str());

    sarvik::SvBinData download;
    // The mail composed so far is dropped unsent, and the link route's result becomes this
    // method's result.
    if (!fetchTickets(link.url, download, ctx)) return sendTicketsByLink(r, ctx);
    sarvik::SvByteData pdf;
    if (!download.GetBinary(pdf)) return kNoBytesCopied;
    // An empty download ends the mailing with a code; the link route is not tried for it.
    if (pdf.getSize() == 0) return kEmptyOrNotSent;
    // An error page served with a good status is no ticket: the customer gets the link instead.
    if (pdf.getSize() < 5 || std::memcmp(pdf.getData(), "%PDF-", 5) != 0) return sendTicketsByLink(r, ctx);
    // Attached from memory: a customer's ticket never rests on the disk, where a kill could leave it.
    sarvik::SvString contentType;
    if (!email.AddDataAttachment("eticket.pdf", pdf, contentType)) return kNoBytesCopied;
    email.AddTo(nullptr, toAnsi(recipient).c_str());
    return sendAndClose(mm, email, recipient, "Mail with attachments sent!", ctx);
}

int sendTicketsByLink(const Reservation &r, MailContext &ctx) {
    std::string recipient;
    if (const int rc = recipientOf(r, recipient)) return rc;
    const int32_t order = orderNumber(r.status);
    sarvik::SvMailMan mm;
    TicketLink link;
    // The link is built anew because the check values are written in the other width, so after a
    // fallback the drawings appear a second time.
    if (const int rc = buildTicketLink(r, CheckWidth::Link, ctx.qr, linkPrefix(ctx.inst), link)) return rc;
    printAnsi(link.url);
    configureSession(mm, ctx.inst);
    sarvik::SvEmail email;
    composeSubject(email, order);
    email.put_Body(toAnsi(kIntroLink + link.url + textFooter(ctx.inst)).c_str());
    email.AddHtmlAlternativeBody(
        toAnsi(std::string(kIntroLinkHtml) + linkParagraph(link.url) + htmlFooter(ctx.inst)).c_str());
    email.put_From(toAnsi("Réservations Vantoria <" + ctx.inst.smtpUser + ">").c_str());
    email.AddTo(nullptr, toAnsi(recipient).c_str());
    return sendAndClose(mm, email, recipient, "Mail with the ticket link sent!", ctx);
}

} // namespace quorvel
