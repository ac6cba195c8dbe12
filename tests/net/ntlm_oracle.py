#!/usr/bin/python3
"""NTLM hashes and responses of python3-ntlm-auth for a batch of cases, one a line.

Usage: OPENSSL_CONF=tests/peers/openssl-legacy.cnf ntlm_oracle.py CASES
Each line of CASES holds hex fields separated by spaces ("." for none): user, password and domain
(UTF-8), server challenge, client challenge, time stamp (FILETIME bytes), target information.
Each output line holds hex ("." for nothing): NT hash, LM hash, NTOWFv2, NTLMv1 NT and LM
responses, NTLMv1 with extended session security NT and LM responses, NTLMv2 NT and LM responses,
then the user name and the domain in code page 850. The LM hash takes the password in code page 850,
as a client on a system with that OEM code page does (one "?" for each UTF-16 unit of a character
the page lacks); for ASCII it is the library's own _lmowfv1.
"""
import codecs
import sys

from ntlm_auth.compute_hash import _lmowfv1, _ntowfv1, _ntowfv2
from ntlm_auth.compute_response import ComputeResponse
from ntlm_auth.des import DES


class RawTargetInfo:
    """Target information exactly as the server sent it."""

    def __init__(self, data):
        self.data = data

    def pack(self):
        return self.data


def field(text):
    return b"" if text == "." else bytes.fromhex(text)


def question_marks(error):
    lacking = error.object[error.start:error.end]
    return "".join("??" if ord(c) > 0xffff else "?" for c in lacking), error.end


codecs.register_error("utf16-units", question_marks)


def cp850(text):
    return text.encode("cp850", errors="utf16-units")


def lm_hash(password):
    if password.isascii():
        return _lmowfv1(password)
    oem = cp850(password.upper())[:14].ljust(14, b"\0")
    return b"".join(DES(DES.key56_to_key64(oem[i:i + 7])).encrypt(b"KGS!@#$%") for i in (0, 7))


def hexed(value):
    return value.hex() or "."


def answer(line):
    raw = [field(f) for f in line.split()]
    user, password, domain = (f.decode("utf-8") for f in raw[:3])
    server, client, stamp, info = raw[3:]
    lm = lm_hash(password)
    out = [_ntowfv1(password), lm, _ntowfv2(user, password, domain)]
    out += [ComputeResponse._get_NTLMv1_response(password, server)[0],
            ComputeResponse._calc_resp(lm, server)]
    out += [ComputeResponse._get_NTLM2_response(password, server, client)[0],
            ComputeResponse._get_LMv1_with_session_security_response(client)]
    out += [ComputeResponse._get_NTLMv2_response(user, password, domain, server, client, stamp,
                                                 RawTargetInfo(info))[0],
            ComputeResponse._get_LMv2_response(user, password, domain, server, client)]
    out += [cp850(user), cp850(domain)]
    return " ".join(hexed(v) for v in out)


with open(sys.argv[1]) as cases:
    for case in cases:
        print(answer(case))
