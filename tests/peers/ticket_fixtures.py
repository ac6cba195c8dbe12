#!/usr/bin/python3
"""Fixtures of the dispatcher's tests and of the demo: reservations databases and a ticket PDF.

Usage:
  ticket_fixtures.py db PATH SCENARIO [N]   a SQLite reservations file (tests/peers/reservations.sql)
  ticket_fixtures.py pdf PATH               a one-page PDF standing for the tickets

Scenarios:
  demo     a few paid reservations, one unpaid, one already served
  e2e      every kind of row a pass meets (see ROWS_E2E)
  idle N   N reservations, none due (already served or unpaid)
  due N    N paid reservations of one ticket each
"""
import os
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# OLE date of 2024-03-14 20:30 (days since 1899-12-30) and the same moment as text.
SHOW_DATE_REAL = 45365 + (20 * 60 + 30) / 1440
SHOW_DATE_TEXT = "2024-03-14 20:30:00"


def categories(*names):
    return dict(("pname%d" % (i + 1), n) for i, n in enumerate(names))


def show(db, showid, title, date, deleted=0, names=()):
    cols = dict(showid=showid, title=title, date=date, deleted=deleted, capacity=400)
    cols.update(categories(*names))
    db.execute("INSERT INTO show (%s) VALUES (%s)" % (",".join(cols), ",".join("?" * len(cols))), list(cols.values()))


def reserve(db, rid, status, showid, counts, paid=None):
    cols = dict(id=rid, extranalcreated=status, showid=showid, paydlist=paid, firstname="Client", lastname=str(rid))
    for i, n in enumerate(counts):
        cols["numberprice%d" % (i + 1)] = n
    db.execute("INSERT INTO reserve (%s) VALUES (%s)" % (",".join(cols), ",".join("?" * len(cols))),
               list(cols.values()))


def shows(db):
    show(db, 7, "Le Misanthrope", SHOW_DATE_REAL, names=("Orchestre RS", "Balcon", "Loge"))
    show(db, 8, "Tartuffe $ = & co", SHOW_DATE_TEXT, names=("Parterre", "Galerie rs"))
    show(db, 9, "Annulé", SHOW_DATE_REAL, deleted=-1, names=("Orchestre",))


# (id, status, show, counts, paydlist): what each row exercises is in its status text.
ROWS_E2E = [
    (1001, "[anne@example.test] 1001 paid", 7, [1, 1], "111"),
    (1002, "[bob@example.test] 1002 unpaid", 7, [1], "1101"),
    (1003, "1003 [carl@example.test] no payment check", 8, [0, 2], None),
    (1004, "1004 [dan@example.test] [EMAILSENT:01/01/2024 10:00:00]", 7, [1], None),
    (1005, "1005 [eve@example.test] no tickets", 7, [0, 0, 0], None),
    (1006, "1006 walk-in without an address", 7, [1], None),
    (1007, "1007 [fay@example.test] withdrawn show", 9, [1], None),
    (1008, "1008 [gus@example.test] a group of seven", 7, [3, 4], None),
    (1009, "1009 [hal@example.test] a group too large for the PDF", 8, [20, 6], None),
]


def build(path, scenario, n=0):
    if os.path.exists(path):
        os.unlink(path)
    db = sqlite3.connect(path)
    with open(os.path.join(HERE, "reservations.sql")) as f:
        db.executescript(f.read())
    shows(db)
    if scenario == "e2e":
        for row in ROWS_E2E:
            reserve(db, *row)
        reserve(db, 1010, None, 7, [1])  # no status at all
        reserve(db, 1011, "", 7, [1])  # an empty status
    elif scenario == "demo":
        reserve(db, 2001, "[anne@example.test] 2001", 7, [2, 1], "11")
        reserve(db, 2002, "2002 [carl@example.test]", 8, [1], None)
        reserve(db, 2003, "[bob@example.test] 2003", 7, [1], "10")
        reserve(db, 2004, "2004 [dan@example.test] [EMAILSENT:01/03/2024 18:02:11]", 7, [4], None)
    elif scenario == "idle":
        for i in range(n):
            if i % 10 == 0:
                reserve(db, 10000 + i, "[p%d@example.test] %d" % (i, i), 7, [1], "1101")
            else:
                reserve(db, 10000 + i, "%d [p%d@example.test] [EMAILSENT:01/03/2024 18:02:11]" % (i, i), 7, [2])
    elif scenario == "due":
        for i in range(n):
            reserve(db, 10000 + i, "%d [p%d@example.test]" % (i, i), 7, [1])
    else:
        raise SystemExit("unknown scenario " + scenario)
    db.commit()
    db.close()


def pdf(path):
    """A valid one-page PDF with a line of text, written object by object with its cross-reference."""
    stream = b"BT /F1 24 Tf 72 720 Td (Vantoria e-tickets) Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "db":
        build(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    elif len(sys.argv) == 3 and sys.argv[1] == "pdf":
        pdf(sys.argv[2])
    else:
        raise SystemExit(__doc__)
