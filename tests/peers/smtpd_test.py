#!/usr/bin/python3
"""aiosmtpd with implicit TLS and STARTTLS listeners, AUTH PLAIN/LOGIN for one test account, and a
spool of the raw DATA (NNNN.eml) with its envelope (NNNN.env); every AUTH attempt is a line of
auth.log there (mechanism and login).

Usage: smtpd_test.py CERT KEY SPOOL SMTPS_PORT SUBMISSION_PORT [--data-delay SECONDS] [--on-data COMMAND];
prints "ready ..." when listening, stops on SIGTERM. --data-delay answers the end of every DATA that
late (after spooling it: the mail is committed); --on-data runs the shell command once, at the first
DATA, before its answer.
"""
import asyncio
import itertools
import os
import signal
import ssl
import subprocess
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

USERS = {b"ticket@example.test": b"s3cret-P@ss"}
cert, key, spool = sys.argv[1], sys.argv[2], sys.argv[3]
p_smtps, p_sub = int(sys.argv[4]), int(sys.argv[5])
options = dict(zip(sys.argv[6::2], sys.argv[7::2]))
data_delay = float(options.get("--data-delay", 0))
on_data = [options["--on-data"]] if "--on-data" in options else []
os.makedirs(spool, exist_ok=True)
counter = itertools.count(1)


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode("latin-1") if isinstance(auth_data, LoginPassword) else "-"
    with open(os.path.join(spool, "auth.log"), "a") as f:
        f.write("%s %s\n" % (mechanism, login))
    if isinstance(auth_data, LoginPassword) and USERS.get(auth_data.login) == auth_data.password:
        return AuthResult(success=True)
    return AuthResult(success=False, handled=False)


class Spool:
    async def handle_DATA(self, server, session, envelope):
        n = next(counter)
        with open(os.path.join(spool, "%04d.eml" % n), "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(os.path.join(spool, "%04d.env" % n), "w") as f:
            f.write("FROM %s\nTO %s\nAUTH %s\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos),
                                                    session.authenticated))
        if on_data:
            subprocess.run(on_data.pop(), shell=True, check=False)
        await asyncio.sleep(data_delay)
        return "250 OK queued as %04d" % n


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
common = dict(authenticator=authenticator, auth_required=True, decode_data=False,
              data_size_limit=50 * 1024 * 1024, hostname="127.0.0.1")
# Implicit TLS does not count as TLS for auth_require_tls in this aiosmtpd, hence False there.
smtps = Controller(Spool(), port=p_smtps, ssl_context=ctx, server_hostname="localhost", auth_require_tls=False,
                   **common)
sub = Controller(Spool(), port=p_sub, tls_context=ctx, require_starttls=True, auth_require_tls=True, **common)
smtps.start()
sub.start()
print("ready smtps=%d submission=%d" % (p_smtps, p_sub), flush=True)
signal.sigwait({signal.SIGINT, signal.SIGTERM})
smtps.stop()
sub.stop()
