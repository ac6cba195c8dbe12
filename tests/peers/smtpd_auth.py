#!/usr/bin/python3
"""aiosmtpd on a plain loopback listener with AUTH LOGIN and PLAIN (the authenticator), CRAM-MD5 and
XOAUTH2 (handler methods that check the answers with hmac and base64), NTLM (a handler method that
sends a CHALLENGE and checks the NTLMv2 response with python3-ntlm-auth; its user, domain and
workstation go to ntlm.log in the spool), and a spool of the raw DATA (NNNN.eml) with its envelope
(NNNN.env).

Usage: OPENSSL_CONF=tests/peers/openssl-legacy.cnf smtpd_auth.py SPOOL PORT; prints "ready PORT"
when listening, stops on SIGTERM. (Python reaches NTLM's MD4 only through that configuration.)
"""
import base64
import hashlib
import hmac
import itertools
import os
import signal
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

from ntlm_check import example_target_info, ntlm_challenge, ntlmv2_ok

USERS = {
    b"ticket@example.test": b"s3cret-P@ss",
    b"cram64@example.test": b"k" * 64,
    b"cram65@example.test": b"k" * 65,
}
TOKENS = {b"ticket@example.test": b"ya29.test-token"}
spool, port = sys.argv[1], int(sys.argv[2])
os.makedirs(spool, exist_ok=True)
counter = itertools.count(1)
challenges = itertools.count(1000)


def authenticator(server, session, envelope, mechanism, auth_data):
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
        return "250 OK queued as %04d" % n

    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%d.%d@mx.test>" % (next(challenges), os.getpid())).encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False)
        user, _, digest = answer.partition(b" ")
        key = USERS.get(user)
        ok = key is not None and hmac.compare_digest(hmac.new(key, challenge, hashlib.md5).hexdigest().encode(), digest)
        return AuthResult(success=ok, handled=False)

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        raw = base64.b64decode(args[1], validate=True)
        user = raw.split(b"\x01")[0][len(b"user="):]
        token = TOKENS.get(user)
        ok = token is not None and raw == b"user=" + user + b"\x01auth=Bearer " + token + b"\x01\x01"
        return AuthResult(success=ok, handled=False)

    async def auth_NTLM(self, server, args):
        type1 = await server.challenge_auth(b"")
        if type1 is MISSING or type1[:12] != b"NTLMSSP\0\x01\0\0\0":
            return AuthResult(success=False, handled=False)
        server_challenge = os.urandom(8)
        target_info = example_target_info()
        type3 = await server.challenge_auth(ntlm_challenge(server_challenge, target_info))
        if type3 is MISSING:
            return AuthResult(success=False)
        try:
            ok = ntlmv2_ok(type3, server_challenge, target_info, USERS, os.path.join(spool, "ntlm.log"))
        except (ValueError, UnicodeDecodeError):
            ok = False
        return AuthResult(success=ok, handled=False)


controller = Controller(Spool(), hostname="127.0.0.1", port=port, authenticator=authenticator, auth_required=True,
                        auth_require_tls=False, decode_data=False, data_size_limit=100 * 1024 * 1024)
controller.start()
print("ready %d" % port, flush=True)
signal.sigwait({signal.SIGINT, signal.SIGTERM})
controller.stop()
