#!/usr/bin/python3
"""The demo behind `scripts/run` without a database: one pass of the real program on loopback.

Usage: quorvel_demo.py QUORVEL_PROGRAM

It makes a throwaway test CA and server certificates (make_pki.sh), a sample reservations database
(ticket_fixtures.py: paid reservations, one unpaid, one already served) and a ticket PDF, starts
aiosmtpd with implicit TLS and AUTH (smtpd_test.py) and nginx over HTTPS (tickets_nginx.conf.in) on
free ports, runs the program with certificate verification against that CA until its first pass is
done, stops everything and shows the console, each mail received (its .eml file, subject and
attachment) and the ticket codes read back from its QR codes. The end-to-end test uses the same
set-up. It runs as root or as a normal user.

Every mail of the demo should carry the ticket PDF: one that carries only the link, or a ticket
code that does not read back, is reported as a problem and the demo exits with status 1. On exit the
test CA and the web service's files are removed; the mails, the console, the database and the two
servers' logs stay in the demo folder for a look afterwards.
"""
import importlib.util
import os
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_ticket_mail  # noqa: E402
import ticket_fixtures  # noqa: E402

USER, PASSWORD = "ticket@example.test", "s3cret-P@ss"  # the test account of smtpd_test.py
# nginx lives in /usr/sbin, which a normal user's PATH leaves out.
SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", "/usr/bin:/bin"), "/usr/local/sbin", "/usr/sbin", "/sbin"])


# Ports the caller holds for the demo (the end-to-end test reserves them as every test reserves its
# peers' ports): a port the kernel picks is from the range it hands to outgoing connections, and
# among many tests one of them may take it before the server binds it.
RESERVED_PORTS = [int(p) for p in os.environ.get("QUORVEL_DEMO_PORTS", "").split()]


def free_port():
    if RESERVED_PORTS:
        return RESERVED_PORTS.pop()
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


def tools():
    """The paths of the programs the demo starts; stops with the missing ones named."""
    found = {name: shutil.which(name, path=SEARCH_PATH) for name in ("nginx", "openssl", "zbarimg")}
    missing = [name for name, path in found.items() if not path]
    if importlib.util.find_spec("aiosmtpd") is None:
        missing.append("aiosmtpd (python3-aiosmtpd)")
    if missing:
        raise SystemExit("demo: not installed: %s (scripts/setup run installs them)" % ", ".join(missing))
    return found


def demo_base():
    """The folder the demo folder goes in: the temporary folder, unless root runs the demo and a
    folder on the way to it is closed to others (a private TMPDIR). nginx's workers then run as
    nobody and could not reach the ticket, so /tmp serves instead."""
    base = tempfile.gettempdir()
    if os.geteuid() != 0:
        return base
    path = os.path.realpath(base)
    while path != "/":
        if not os.stat(path).st_mode & stat.S_IXOTH:
            print("The temporary folder %s is closed to nginx's workers (nobody): the demo folder goes in /tmp." % base)
            return "/tmp"
        path = os.path.dirname(path)
    return base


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


def run_one_pass(root, program, nginx, pki, www, spool, database):
    """Starts the two servers and the program, waits for the end of its first pass, stops them all."""
    smtp_port = free_port()
    ports = nginx_conf(www, pki)
    procs = []
    try:
        procs.append(start(["/usr/bin/python3", os.path.join(HERE, "smtpd_test.py"), os.path.join(pki, "srv.chain.crt"),
                            os.path.join(pki, "srv.key"), spool, str(smtp_port), str(free_port())],
                           open(os.path.join(root, "smtpd.log"), "w")))
        wait_until(lambda: listening(smtp_port), "aiosmtpd listening")
        procs.append(start([nginx, "-p", www, "-c", os.path.join(www, "nginx.conf"), "-e", "stderr"],
                           open(os.path.join(root, "nginx.log"), "w")))
        wait_until(lambda: listening(ports["PDF_HTTPS"]), "nginx listening")

        env = dict(os.environ, QUORVEL_SMTP_HOST="localhost", QUORVEL_SMTP_PORT=str(smtp_port),
                   QUORVEL_SMTP_USER=USER, QUORVEL_SMTP_PASSWORD=PASSWORD,
                   QUORVEL_TICKET_HOST="localhost:%d" % ports["PDF_HTTPS"],
                   QUORVEL_VENUE_STREET="12 quai de la Fosse", QUORVEL_VENUE_TOWN="44000 Nantes",
                   QUORVEL_VENUE_PHONE1="02 40 00 00 01", QUORVEL_VENUE_PHONE2="06 00 00 00 02",
                   SSL_CERT_FILE=os.path.join(pki, "ca.crt"))
        console_path = os.path.join(root, "console.txt")
        quorvel = start([program, database], open(console_path, "w+b"), env=env, stdin=subprocess.DEVNULL)
        procs.append(quorvel)
        wait_until(lambda: b"Done, waiting..." in open(console_path, "rb").read() or quorvel.poll() is not None,
                   "the first pass", 120)
    finally:
        for p in reversed(procs):
            stop(p)
    return console_path


def problems_of(mails, root):
    """What the mails lack: every mail of the demo should carry the ticket PDF as served, and each
    of its ticket codes should read back from the QR codes."""
    if not mails:
        return ["no mail arrived (see %s)" % os.path.join(root, "smtpd.log")]
    found = []
    for mail in mails:
        if "same" not in mail["attachments"]:
            what = "a PDF that differs from the served ticket" if mail["attachments"] else "only the ticket link"
            found.append("mail %s carries no ticket PDF but %s: the ticket download failed (see %s)"
                         % (mail["mail"], what, os.path.join(root, "nginx.log")))
        if not mail["codes"] or "unreadable" in mail["codes"]:
            found.append("mail %s: a ticket code did not read back from its QR code" % mail["mail"])
    return found


def main():
    program = os.path.abspath(sys.argv[1])
    found = tools()
    # The SIGTERM of a stopped terminal or a supervisor ends the demo as Ctrl-C does: servers
    # stopped, throwaway files removed.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    root = tempfile.mkdtemp(prefix="quorvel-demo-", dir=demo_base())
    # mkdtemp makes the folder private; nginx's workers run as nobody when root starts it, and must
    # pass through it to reach the ticket. They may not list it.
    os.chmod(root, 0o711)
    pki, www, spool = (os.path.join(root, d) for d in ("pki", "www", "spool"))
    print("Demo folder: " + root)
    try:
        os.makedirs(os.path.join(www, "html"))
        subprocess.run(["sh", os.path.join(HERE, "make_pki.sh"), pki], check=True, stdout=subprocess.DEVNULL)
        database = os.path.join(root, "reservations.db")
        ticket_fixtures.build(database, "demo")
        pdf = os.path.join(www, "html", "eticket.pdf")
        ticket_fixtures.pdf(pdf)
        subprocess.run(["chmod", "-R", "a+rX", www], check=True)
        console_path = run_one_pass(root, program, found["nginx"], pki, www, spool, database)

        print("\n===== The program's console =====")
        sys.stdout.write(open(console_path, "rb").read().decode("utf-8", "replace"))
        print("\n\n===== The reservations afterwards =====")
        for rid, status in sqlite3.connect(database).execute("SELECT id, extranalcreated FROM reserve ORDER BY id"):
            print("%d  %s" % (rid, status))
        print("\n===== The mails the SMTP server received =====")
        names = sorted(f for f in os.listdir(spool) if f.endswith(".eml")) if os.path.isdir(spool) else []
        for name in names:
            print("\n" + os.path.join(spool, name))
        mails = read_ticket_mail.report(spool, pdf) if names else []
    finally:
        for folder in (pki, www):
            shutil.rmtree(folder, ignore_errors=True)
        # The program is stopped: its lock on the database has no holder left.
        lock = os.path.join(root, "reservations.db.quorvel-lock")
        if os.path.exists(lock):
            os.unlink(lock)
        print("\nMails, console, database and the servers' logs stay in " + root)

    problems = problems_of(mails, root)
    print("\n===== Result =====")
    if problems:
        for line in problems:
            print("PROBLEM: " + line)
        for log in ("smtpd.log", "nginx.log"):
            print("\n===== The end of %s =====" % log)
            with open(os.path.join(root, log), "rb") as f:
                sys.stdout.write(b"".join(f.readlines()[-20:]).decode("utf-8", "replace"))
        sys.exit(1)
    print("%d mails, each with the ticket PDF attached and every ticket code read back from its QR code." % len(mails))


if __name__ == "__main__":
    main()
