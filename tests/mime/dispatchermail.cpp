/*
 * Builds the French ticket mail in two steps that share nothing but a DispatcherTexts value: one
 * function fills the texts around a link, the other feeds them to a new e-mail object. The plain
 * and HTML forms carry the same wording and a matching footer, so an edit to one belongs in the
 * other too.
 */
#include "dispatchermail.h"

#include <gtest/gtest.h>

using namespace sarvik;

namespace mimetest {

DispatcherTexts dispatcherTexts(const std::string &link) {
    const std::string footer =
        "\nMerci\n\nL'\xC3\xA9quipe du Vantoria\n\n1 rue du Th\xC3\xA9\xC3\xA2tre\n75001 Paris\n\n"
        "01 23 45 67 89\n06 12 34 56 78\nbilletterie@example.org";
    const std::string htmlFooter =
        "<p>Merci</p><p>L'\xC3\xA9quipe du Vantoria</p><p>1 rue du Th\xC3\xA9\xC3\xA2tre</p><p>75001 Paris</p><p></p>"
        "<p>01 23 45 67 89</p><p>06 12 34 56 78</p><p>billetterie@example.org</p>";
    DispatcherTexts t;
    t.subject = "Vos eTickets pour le spectacle au Vantoria - Ref commande 4711";
    // The literal is broken before "der" because a hex escape takes each hex digit that follows
    // it: joined up, the d and e would be read as part of \xA9.
    t.plain = "Bonjour,\nSuite \xC3\xA0 votre achat, veuillez trouver ci-joint vos eTickets.\nVous pouvez "
              "pr\xC3\xA9senter le soir du spectacle une impression de ces tickets ou la version num\xC3\xA9rique sur "
              "votre t\xC3\xA9l\xC3\xA9phone\n\nVous pouvez \xC3\xA9galement suivre ce lien pour acc\xC3\xA9"
              "der "
              "\xC3\xA0 vos eTickets:\n" +
              link + "\n" + footer;
    t.html = "<html><body><p>Bonjour,</p><p>Suite \xC3\xA0 votre achat, veuillez trouver ci-joint vos "
             "eTickets.</p><p>Vous pouvez pr\xC3\xA9senter le soir du spectacle une impression de ces tickets ou la "
             "version num\xC3\xA9rique sur votre t\xC3\xA9l\xC3\xA9phone</p><p></p><p>Vous pouvez \xC3\xA9galement "
             "suivre ce lien pour acc\xC3\xA9"
             "der \xC3\xA0 vos eTickets:</p><p><a href=\"" +
             link + "\">Lien vers eTickets</a></p><p></p>" + htmlFooter;
    t.from = "R\xC3\xA9servations Vantoria <billetterie@example.org>";
    t.recipient = "client.test@example.com";
    return t;
}

ClsEmail *composeDispatcherMail(const DispatcherTexts &t, const std::string &pdfPath) {
    ClsEmail *e = ClsEmail::createNewObject();
    XString subject(t.subject.c_str()), plain(t.plain.c_str()), html(t.html.c_str()), from(t.from.c_str());
    XString path(pdfPath.c_str()), type, noName, to(t.recipient.c_str());
    e->put_Subject(subject);
    e->Body(plain);
    // The checks in this function are EXPECT, not ASSERT, because ASSERT works only in functions
    // returning void. After a failed step the object is still returned, and the caller still has
    // to release it.
    EXPECT_TRUE(e->AddHtmlAlternativeBody(html));
    e->put_From(from);
    EXPECT_TRUE(e->AddFileAttachment(path, type));
    EXPECT_TRUE(e->AddTo(noName, to));
    return e;
}

} // namespace mimetest
