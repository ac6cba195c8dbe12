#!/usr/bin/python3
"""Reads the ticket mails an SMTP spool holds (NNNN.eml with NNNN.env, tests/peers/smtpd_*.py) with
Python's email package, and the ticket codes of their links with zbarimg.

Usage: read_ticket_mail.py SPOOL [SERVED_PDF]
Prints, for each mail in order, lines of "key value":
  mail NNNN / envelope-from / envelope-to / from / to / subject / svx-fields (count)
  text-link / html-link (the ticket link each body carries) / alternatives (the body types)
  attachment NAME TYPE same|different|no-reference
  code CODE (one per ticket, read back from the link's QR matrices)
report() also returns, for each mail, its name, its attachments' verdicts and its codes.
"""
import email
import email.policy
import glob
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

LINK = re.compile(r"https?://[^\s\"<>]+/zp/xyz/etickets\.php\?r=[^\s\"<>]*")


def matrices(link):
    """The (n, rows) of each ticket block of a link: "n*n*HEX$..." with ceil(n/8) bytes a row."""
    query = link.split("?r=", 1)[1]
    for block in query.split("="):
        text = urllib.parse.unquote(block)
        n_text, n2_text, rest = text.split("*", 2)
        n = int(n_text)
        assert n == int(n2_text), text[:20]
        hexdigits = rest.split("$", 1)[0]
        row_bytes = (n + 7) // 8
        assert len(hexdigits) == n * row_bytes * 2, (n, len(hexdigits))
        data = bytes.fromhex(hexdigits)
        rows = []
        for r in range(n):
            row = data[r * row_bytes:(r + 1) * row_bytes]
            rows.append([(row[c // 8] >> (c % 8)) & 1 for c in range(n)])
        yield n, rows


def decode(n, rows, work):
    """The text zbarimg reads from the matrix drawn as a PBM image with a quiet zone of 4 modules."""
    scale, quiet = 4, 4
    side = (n + 2 * quiet) * scale
    lines = ["P1", "%d %d" % (side, side)]
    for y in range(side):
        r = y // scale - quiet
        line = []
        for x in range(side):
            c = x // scale - quiet
            line.append("1" if 0 <= r < n and 0 <= c < n and rows[r][c] else "0")
        lines.append(" ".join(line))
    path = os.path.join(work, "m.pbm")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    out = subprocess.run(["zbarimg", "--nodbus", "--raw", "-q", "-Sbinary", path], capture_output=True)
    return out.stdout.decode("latin-1").strip() if out.returncode == 0 else "unreadable"


def report(spool, served):
    reference = open(served, "rb").read() if served else None
    with tempfile.TemporaryDirectory(prefix="read-ticket-mail-") as work:
        return [read_one(eml, reference, work) for eml in sorted(glob.glob(os.path.join(spool, "*.eml")))]


def read_one(eml, reference, work):
    """Prints the lines of one mail; returns its name, its attachments' verdicts and its codes."""
    name = os.path.basename(eml)[:-4]
    seen = {"mail": name, "attachments": [], "codes": []}
    print("mail", name)
    env = open(eml[:-4] + ".env").read().splitlines()
    print("envelope-from", env[0].split(" ", 1)[1])
    print("envelope-to", env[1].split(" ", 1)[1])
    msg = email.message_from_bytes(open(eml, "rb").read(), policy=email.policy.default)
    print("from", msg["From"])
    print("to", msg["To"])
    print("subject", msg["Subject"])
    print("svx-fields", sum(1 for k in msg.keys() if k.lower().startswith("svx-")))
    print("alternatives", " ".join(p.get_content_type() for p in msg.walk() if p.get_content_maintype() == "text"))
    text = msg.get_body(preferencelist=("plain",))
    html = msg.get_body(preferencelist=("html",))
    links = {}
    for kind, part in (("text", text), ("html", html)):
        found = LINK.findall(part.get_content()) if part else []
        print(kind + "-link", found[0] if found else "none")
        if found:
            links[kind] = found[0]
    for part in msg.iter_attachments():
        body = part.get_content()
        verdict = "no-reference" if reference is None else ("same" if body == reference else "different")
        print("attachment", part.get_filename(), part.get_content_type(), verdict)
        seen["attachments"].append(verdict)
    if "text" in links:
        for n, rows in matrices(links["text"]):
            seen["codes"].append(decode(n, rows, work))
            print("code", seen["codes"][-1])
    return seen


if __name__ == "__main__":
    report(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
