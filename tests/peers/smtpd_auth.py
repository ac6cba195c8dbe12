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
import struct
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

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


# UNICODE, REQUEST_TARGET, NTLM, ALWAYS_SIGN, TARGET_TYPE_DOMAIN, EXTENDED_SESSIONSECURITY, TARGET_INFO.
NTLM_FLAGS = 0x00898205


class RawTargetInfo:
    def __init__(self, data):
        self.data = data

    def pack(self):
        return self.data


def av_pair(av_id, text):
    value = text.encode("utf-16-le")
    return struct.pack("<HH", av_id, len(value)) + value


def ntlm_challenge(server_challenge, target_info):
    name = "EXAMPLE".encode("utf-16-le")
    return (b"NTLMSSP\0" + struct.pack("<IHHII", 2, len(name), len(name), 48, NTLM_FLAGS) + server_challenge +
            b"\0" * 8 + struct.pack("<HHI", len(target_info), len(target_info), 48 + len(name)) + name +
            target_info)


def ntlm_fields(msg):
    """The LM and NT responses, domain, user and workstation of an AUTHENTICATE message."""
    if msg[:12] != b"NTLMSSP\0\x03\0\0\0":
        raise ValueError("not a TYPE3")
    fields = []
    for at in (12, 20, 28, 36, 44):
        length, _, offset = struct.unpack_from("<HHI", msg, at)
        if offset + length > len(msg):
            raise ValueError("buffer outside the message")
        fields.append(msg[offset:offset + length])
    return fields


def ntlmv2_ok(type3, server_challenge, target_info):
    from ntlm_auth.compute_response import ComputeResponse
    lm, nt, domain, user, workstation = ntlm_fields(type3)
    domain, user = domain.decode("utf-16-le"), user.decode("utf-16-le")
    with open(os.path.join(spool, "ntlm.log"), "a") as f:
        f.write("%s %s %s\n" % (user, domain, workstation.decode("utf-16-le")))
    password = USERS.get(user.encode())
    blob = nt[16:]
    # The blob: 1, 1, six zero bytes, time stamp, client challenge, four zero bytes, the target
    # information as sent, four zero bytes.
    if password is None or len(blob) < 32 or blob[28:-4] != target_info:
        return False
    stamp, client = blob[8:16], blob[16:24]
    password = password.decode()
    want_nt = ComputeResponse._get_NTLMv2_response(user, password, domain, server_challenge, client, stamp,
                                                   RawTargetInfo(target_info))[0]
    want_lm = ComputeResponse._get_LMv2_response(user, password, domain, server_challenge, client)
    return hmac.compare_digest(want_nt, nt) and hmac.compare_digest(want_lm, lm)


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
        target_info = (av_pair(2, "EXAMPLE") + av_pair(1, "MX") + av_pair(4, "example.test") +
                       av_pair(3, "mx.example.test") + struct.pack("<HH", 0, 0))
        type3 = await server.challenge_auth(ntlm_challenge(server_challenge, target_info))
        if type3 is MISSING:
            return AuthResult(success=False)
        try:
            ok = ntlmv2_ok(type3, server_challenge, target_info)
        except (ValueError, UnicodeDecodeError):
            ok = False
        return AuthResult(success=ok, handled=False)


controller = Controller(Spool(), hostname="127.0.0.1", port=port, authenticator=authenticator, auth_required=True,
                        auth_require_tls=False, decode_data=False, data_size_limit=100 * 1024 * 1024)
controller.start()
print("ready %d" % port, flush=True)
signal.sigwait({signal.SIGINT, signal.SIGTERM})
controller.stop()
