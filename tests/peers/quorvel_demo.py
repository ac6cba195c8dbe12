#!/usr/bin/python3
"""The demo behind `scripts/run` without a database: one pass of the real program on loopback.

Usage: quorvel_demo.py QUORVEL_PROGRAM

It makes a throwaway test CA and server certificates (make_pki.sh), a sample reservations database
(ticket_fixtures.py: paid reservations, one unpaid, one already served) and a ticket PDF, starts
aiosmtpd with implicit TLS and AUTH (smtpd_test.py) and nginx over HTTPS (tickets_nginx.conf.in) on
free ports, runs the program with certificate verification against that CA until its first pass is
done, stops everything and shows the console, each mail received (its .eml file, subject and
attachment) and the ticket codes read back from its QR codes. The end-to-end test uses the same
set-up. The folder with the mails stays for a look afterwards.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_ticket_mail  # noqa: E402
import ticket_fixtures  # noqa: E402

USER, PASSWORD = "ticket@example.test", "s3cret-P@ss"  # the test account of smtpd_test.py


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(ready, what, seconds=30):
    end = time.time() + seconds
    while time.time() < end:
        if ready():
            return
        time.sleep(0.05)
    raise SystemExit("demo: %s did not happen within %d s" % (what, seconds))


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def start(cmd, log, **kw):
    return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, start_new_session=True, **kw)


def stop(proc):
    if proc and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def nginx_conf(work, pki):
    conf = open(os.path.join(HERE, "tickets_nginx.conf.in")).read()
    ports = {}
    for variant in ("PDF", "MISSING", "PAGE", "EMPTY"):
        for kind in ("HTTP", "HTTPS"):
            ports[variant + "_" + kind] = free_port()
            conf = conf.replace("@%s_%s@" % (variant, kind), str(ports[variant + "_" + kind]))
    conf = conf.replace("@WORK@", work).replace("@PKI@", pki).replace("@CERT@", "srv").replace("@RATE@", "0")
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(conf)
    return ports


def main():
    program = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="quorvel-demo-")
    pki, www, spool = (os.path.join(root, d) for d in ("pki", "www", "spool"))
    os.makedirs(os.path.join(www, "html"))
    print("Demo folder: " + root)
    subprocess.run(["sh", os.path.join(HERE, "make_pki.sh"), pki], check=True, stdout=subprocess.DEVNULL)
    database = os.path.join(root, "reservations.db")
    ticket_fixtures.build(database, "demo")
    pdf = os.path.join(www, "html", "eticket.pdf")
    ticket_fixtures.pdf(pdf)
    subprocess.run(["chmod", "-R", "a+rX", www], check=True)

    smtp_port = free_port()
    ports = nginx_conf(www, pki)
    procs = []
    try:
        smtp_log = open(os.path.join(root, "smtpd.log"), "w+")
        procs.append(start(["/usr/bin/python3", os.path.join(HERE, "smtpd_test.py"), os.path.join(pki, "srv.chain.crt"),
                            os.path.join(pki, "srv.key"), spool, str(smtp_port), str(free_port())], smtp_log))
        wait_until(lambda: listening(smtp_port), "aiosmtpd listening")
        procs.append(start(["nginx", "-p", www, "-c", os.path.join(www, "nginx.conf"), "-e", "stderr"],
                           open(os.path.join(root, "nginx.log"), "w")))
        wait_until(lambda: listening(ports["PDF_HTTPS"]), "nginx listening")

        env = dict(os.environ, QUORVEL_SMTP_HOST="localhost", QUORVEL_SMTP_PORT=str(smtp_port),
                   QUORVEL_SMTP_USER=USER, QUORVEL_SMTP_PASSWORD=PASSWORD,
                   QUORVEL_TICKET_HOST="localhost:%d" % ports["PDF_HTTPS"],
                   QUORVEL_VENUE_STREET="12 quai de la Fosse", QUORVEL_VENUE_TOWN="44000 Nantes",
                   QUORVEL_VENUE_PHONE1="02 40 00 00 01", QUORVEL_VENUE_PHONE2="06 00 00 00 02",
                   SSL_CERT_FILE=os.path.join(pki, "ca.crt"))
        console_path = os.path.join(root, "console.txt")
        console = open(console_path, "w+b")
        quorvel = start([program, database], console, env=env, stdin=subprocess.DEVNULL)
        procs.append(quorvel)
        wait_until(lambda: b"Done, waiting..." in open(console_path, "rb").read() or quorvel.poll() is not None,
                   "the first pass", 120)
    finally:
        for p in reversed(procs):
            stop(p)

    print("\n===== The program's console =====")
    sys.stdout.write(open(console_path, "rb").read().decode("utf-8", "replace"))
    print("\n\n===== The reservations afterwards =====")
    import sqlite3
    for rid, status in sqlite3.connect(database).execute("SELECT id, extranalcreated FROM reserve ORDER BY id"):
        print("%d  %s" % (rid, status))
    print("\n===== The mails the SMTP server received =====")
    mails = sorted(f for f in os.listdir(spool) if f.endswith(".eml")) if os.path.isdir(spool) else []
    if not mails:
        print("none")
    for name in mails:
        print("\n" + os.path.join(spool, name))
    if mails:
        read_ticket_mail.report(spool, pdf)
    print("\nMails, console and database stay in " + root)


if __name__ == "__main__":
    main()
