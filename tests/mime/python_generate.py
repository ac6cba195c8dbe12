#!/usr/bin/python3
"""Writes messages made by Python's email package into a folder: each as NAME_smtp.eml
(policy.SMTP, CR LF line ends) and NAME_lf.eml (policy.default, LF only)."""
import sys
from email import policy
from email.headerregistry import Address
from email.message import EmailMessage
from pathlib import Path

PDF = bytes((i * 197 + 11) & 0xFF for i in range(3000))
GIF = b'GIF89a' + bytes(range(256)) * 3


def base(subject):
    m = EmailMessage()
    m['Subject'] = subject
    m['From'] = Address('Hélène Dupré, billetterie', addr_spec='helene@example.fr')
    m['To'] = [Address('Zoë Müller', addr_spec='zoe@example.de'), Address(addr_spec='b@example.com')]
    m['Date'] = 'Fri, 02 May 2025 10:11:12 +0200'
    m['Message-ID'] = '<generated.1@example.org>'
    return m


def plain():
    m = base('Réservation confirmée à l\'Opéra')
    m.set_content('Bonjour,\nvotre réservation est confirmée.\n.\n..deux points\nFrom the start\n')
    return m


def latin1_qp():
    m = base('latin-1')
    m.set_content('Café crème, à bientôt\n' + 'w' * 120 + '\n', charset='iso-8859-1', cte='quoted-printable')
    return m


def alternative():
    m = base('text and html')
    m.set_content('Texte simple, é\n')
    m.add_alternative('<html><body><p>Texte <b>riche</b>, é</p></body></html>\n', subtype='html')
    return m


def attachments():
    m = base('pièces jointes')
    m.set_content('Voir les pièces jointes.\n')
    m.add_attachment(PDF, maintype='application', subtype='pdf', filename='billet été.pdf')
    m.add_attachment('ligne 1\nligne é\n', filename='naïve résumé.txt')
    m.add_attachment(b'\x00\x01\x02\xff' * 20, maintype='application', subtype='octet-stream',
                     filename='say "hi" now.bin')
    return m


def related():
    m = base('related')
    m.set_content('plain version\n')
    m.add_alternative('<html><body><img src="cid:logo@example.org"></body></html>\n', subtype='html')
    html = m.get_payload()[1]
    html.add_related(GIF, maintype='image', subtype='gif', cid='<logo@example.org>')
    m.add_attachment(PDF, maintype='application', subtype='pdf', filename='eticket.pdf')
    return m


def embedded():
    m = base('forwarded')
    m.set_content('see the attached message\n')
    inner = plain()
    m.add_attachment(inner)
    return m


def long_headers():
    m = base(('un sujet très long ' * 12).strip())
    m['X-Long'] = 'word ' * 60
    m.set_content('x\n')
    return m


MESSAGES = [plain, latin1_qp, alternative, attachments, related, embedded, long_headers]


def main():
    folder = Path(sys.argv[1])
    for make in MESSAGES:
        msg = make()
        (folder / f'{make.__name__}_smtp.eml').write_bytes(msg.as_bytes(policy=policy.SMTP))
        (folder / f'{make.__name__}_lf.eml').write_bytes(msg.as_bytes(policy=policy.default))


if __name__ == '__main__':
    main()
