"""The server side of NTLM for the test peers: the CHALLENGE message and the check of the
NTLMv2 answer with python3-ntlm-auth (Python reaches NTLM's MD4 only with
OPENSSL_CONF=tests/peers/openssl-legacy.cnf)."""
import hmac
import struct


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


def ntlmv2_ok(type3, server_challenge, target_info, users, log_path):
    """True when the AUTHENTICATE message answers the challenge with the NTLMv2 responses of the
    user's password (users: login bytes to password bytes); its user, domain and workstation are
    appended to log_path."""
    from ntlm_auth.compute_response import ComputeResponse
    lm, nt, domain, user, workstation = ntlm_fields(type3)
    domain, user = domain.decode("utf-16-le"), user.decode("utf-16-le")
    with open(log_path, "a") as f:
        f.write("%s %s %s\n" % (user, domain, workstation.decode("utf-16-le")))
    password = users.get(user.encode())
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


def example_target_info():
    return (av_pair(2, "EXAMPLE") + av_pair(1, "MX") + av_pair(4, "example.test") + av_pair(3, "mx.example.test") +
            struct.pack("<HH", 0, 0))
