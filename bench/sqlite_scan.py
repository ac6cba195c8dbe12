#!/usr/bin/python3
"""Python's sqlite3 running the dispatcher's pass over a reservations database with nothing due, for
comparison: the same reservations query, the same columns read, the same "unpaid" lines printed.

Usage: sqlite_scan.py DATABASE; prints the lines, then the seconds the pass took on stderr.
"""
import sqlite3
import sys
import time

QUERY = ("SELECT extranalcreated,id,showid,firstname,lastname,date,howdoyouknow,location,payed,numberprice1,"
         "numberprice2,numberprice3,numberprice4,numberprice5,numberprice6,numberprice7,numberprice8,numberprice9,"
         "numberprice10,numberprice11,numberprice12,numberprice13,numberprice14,numberdisable,printed,nprinted,"
         "dontmove,printedlist,paydlist,prepaydlist FROM reserve WHERE extranalcreated<>''")

start = time.perf_counter()
db = sqlite3.connect(sys.argv[1])
out = sys.stdout
for row in db.execute(QUERY):
    status = row[0]
    if status is None or "[EMAILSENT:" in status:
        continue
    if status.startswith("["):
        paid = row[28]
        if not paid or "0" in paid:
            out.write("eTicket non payé [%s]...\n" % status)
            out.flush()
            continue
db.close()
print("%.6f" % (time.perf_counter() - start), file=sys.stderr)
