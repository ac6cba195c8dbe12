#!/usr/bin/python3
"""A TLS 1.2 client that says what it is told, built on python3-cryptography, for server tests.

Usage: tls_scripted_client.py PORT MODE [PKI_DIR]
Connects to 127.0.0.1:PORT, offers TLS_RSA_WITH_AES_128_GCM_SHA256 (RSA key transport), and prints
one line "result: ..." telling how the server answered: "alert LEVEL DESCRIPTION" (a plaintext or
protected alert), "closed", or "page ..." with the server's answer to its request. Every read is
bounded by a 10-second socket time-out, and the script ends after one connection.

ClientKeyExchange modes (the pre-master secret is encrypted in PKCS#1 v1.5 by hand, so each fault
is exact): valid, block-type-1, no-separator, message-0, message-1, message-47, message-49,
wrong-version, ciphertext-n (the modulus itself, not below n), wrong-prefix (the length prefix one
short), bad-finished (a valid exchange, then a Finished with one wrong byte), drop-after-ccs (a valid
exchange and the ChangeCipherSpec, then the connection closed without the Finished).

Client certificate modes answer a CertificateRequest with PKI_DIR's client-rsa.crt and inter.crt:
cert-with-verify then proves it holds the key with a CertificateVerify (rsa_pkcs1_sha256);
cert-bad-verify signs with that key, but not the handshake; cert-without-verify goes on to its
ClientKeyExchange and Finished with no CertificateVerify at all.

ClientHello modes: reneg-info-initial (an initial hello whose renegotiation_info is not empty),
hello-34 (a body of 34 bytes), extension-past-block (an extension longer than the block), sslv2 (an
SSL 2.0 hello).

Renegotiation modes, after a full handshake with renegotiation_info: reneg-wrong-data,
reneg-missing, reneg-scsv, reneg-malformed (the new hello's renegotiation_info); and reneg-unsafe
(the first hello signals nothing): the new hello is sent, the answer reported, then the request is
sent under the old keys and the page reported as "then page ...".

Stray modes, after a full handshake with renegotiation_info: one protected handshake message the
server has no use for, then the request; a warning alert before the page is reported as "alert 1
DESCRIPTION then page ...". stray-hello-request (a HelloRequest), stray-server-hello (a ServerHello),
stray-new-session-ticket (a NewSessionTicket), stray-99 (a message of unknown type 99),
stray-empty-client-hello (a ClientHello of length 0).

Idle modes, after a full handshake, send records that carry nothing the application sees, then the
request, reported as the stray modes are: idle-empty (33 empty application data records),
idle-warning (6 warning alerts user_canceled), idle-client-hello (the first hello signals no RFC 5746,
then 6 new hellos, each of which the server refuses), empty-handshake (a handshake record with
nothing in it), ccs-between (a ChangeCipherSpec).

Fragment modes, after a full handshake, send a ClientHello in fragments, then the request, reported
as the stray modes are: dribble-client-hello (a header announcing 262,143 bytes, then 40 records of
one byte each), dribble-client-hello-fitting (the same announcing 1,000 bytes), data-between-fragments
(the hello's first two bytes, the request as application data, then the rest of the hello).
"""
import hashlib
import hmac
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tls_hostile import ALERT, APPDATA, CCS, HANDSHAKE, Conn, Gcm12, msg, prf, u16, u24, vec8, vec16, vec24  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402

SUITE = b"\x00\x9c"  # TLS_RSA_WITH_AES_128_GCM_SHA256
IDLE_MODES = ("idle-empty", "idle-warning", "idle-client-hello", "empty-handshake", "ccs-between")
FRAGMENT_MODES = ("dribble-client-hello", "dribble-client-hello-fitting", "data-between-fragments")
REQUEST = b"GET / scripted\n"


def client_hello(mode, verify_data=b""):
    suites = SUITE
    exts = b""
    if mode == "reneg-info-initial":
        exts = u16(0xFF01) + vec16(vec8(os.urandom(12)))
    elif mode in ("reneg-wrong-data", "reneg-scsv"):
        data = os.urandom(12) if mode == "reneg-wrong-data" else verify_data
        exts = u16(0xFF01) + vec16(vec8(data))
        if mode == "reneg-scsv":
            suites += b"\x00\xff"
    elif mode == "reneg-malformed":
        exts = u16(0xFF01) + vec16(bytes([len(verify_data) + 3]) + verify_data)
    elif mode in ("reneg-missing", "reneg-unsafe-again"):
        exts = b""
    elif mode != "reneg-unsafe":
        exts = u16(0xFF01) + vec16(vec8(verify_data))
    if mode == "extension-past-block":
        exts = u16(0xFF01) + u16(40) + b"\x00"
    body = b"\x03\x03" + os.urandom(32) + vec8(b"") + vec16(suites) + vec8(b"\x00")
    if exts:
        body += vec16(exts)
    if mode == "hello-34":
        body = b"\x03\x03" + os.urandom(32)
    return msg(1, body)


def pkcs1_block(k, message, block_type=2, separator=True):
    pad = bytes([0xFF] * (k - 3 - len(message))) if block_type == 1 else bytes(
        b % 255 + 1 for b in os.urandom(k - 3 - len(message)))
    return b"\x00" + bytes([block_type]) + pad + (b"\x00" if separator else pad[:1]) + message


def client_certificate(pki_dir):
    """A Certificate message with the test PKI's client leaf and its intermediate."""
    chain = b""
    for name in ("client-rsa.crt", "inter.crt"):
        with open(os.path.join(pki_dir, name), "rb") as f:
            chain += vec24(x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER))
    return msg(11, vec24(chain))


def certificate_verify(pki_dir, transcript, mode):
    """A TLS 1.2 CertificateVerify with the client key, over the transcript or, when bad, not."""
    with open(os.path.join(pki_dir, "client-rsa.key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    signed = transcript + b"\x00" if mode == "cert-bad-verify" else transcript
    return msg(15, b"\x04\x01" + vec16(key.sign(signed, padding.PKCS1v15(), hashes.SHA256())))


def client_key_exchange(mode, public):
    """The message and the pre-master secret this client goes on with."""
    n, e = public.public_numbers().n, public.public_numbers().e
    k = (n.bit_length() + 7) // 8
    premaster = b"\x03\x03" + os.urandom(46)
    block = pkcs1_block(k, premaster)
    if mode == "block-type-1":
        block = pkcs1_block(k, premaster, block_type=1)
    elif mode == "no-separator":
        block = pkcs1_block(k, premaster, separator=False)
    elif mode.startswith("message-"):
        block = pkcs1_block(k, premaster[:int(mode[8:])] if int(mode[8:]) <= 48 else premaster + b"\x01")
    elif mode == "wrong-version":
        # The secret itself names TLS 1.0 where the hello said 1.2 (a rollback's trace).
        premaster = b"\x03\x01" + premaster[2:]
        block = pkcs1_block(k, premaster)
    c = pow(int.from_bytes(block, "big"), e, n).to_bytes(k, "big")
    if mode == "ciphertext-n":
        c = n.to_bytes(k, "big")
    prefix = u16(len(c) - 1) if mode == "wrong-prefix" else u16(len(c))
    return msg(16, prefix + c), premaster


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.transcript = b""
        self.write = self.read = None

    def send_handshake(self, message):
        self.transcript += message
        self.send(HANDSHAKE, message)

    def send(self, content_type, payload):
        if self.write:
            payload = self.write.seal(content_type, payload)
        self.conn.send_record(content_type, payload)

    def receive(self):
        """The next record's type and content, opened when the server protects its direction."""
        content_type, _, payload = self.conn.record()
        if self.read and content_type != CCS:
            payload = self.read.open(content_type, payload)
        return content_type, payload

    def next_handshake(self):
        while True:
            if len(self.conn.hs_buf) >= 4:
                n = 4 + int.from_bytes(self.conn.hs_buf[1:4], "big")
                if len(self.conn.hs_buf) >= n:
                    m, self.conn.hs_buf = self.conn.hs_buf[:n], self.conn.hs_buf[n:]
                    self.transcript += m
                    return m
            content_type, payload = self.receive()
            if content_type == ALERT:
                raise ServerAlert(payload)
            if content_type == HANDSHAKE:
                self.conn.hs_buf += payload


class ServerAlert(Exception):
    pass


def handshake(session, mode, pki_dir):
    """A full handshake; returns the client's verify data, or raises ServerAlert."""
    first = "initial"
    if mode in ("reneg-info-initial", "hello-34", "extension-past-block", "reneg-unsafe"):
        first = mode
    elif mode == "idle-client-hello":
        first = "reneg-unsafe"
    session.send_handshake(client_hello(first))
    server_hello = session.next_handshake()
    server_random = server_hello[6:38]
    client_random = session.transcript[6:38]
    certificate = session.next_handshake()
    leaf = certificate[10:10 + int.from_bytes(certificate[7:10], "big")]
    public = x509.load_der_x509_certificate(leaf).public_key()
    requested = False
    while True:  # up to ServerHelloDone
        message_type = session.next_handshake()[0]
        if message_type == 14:
            break
        requested = requested or message_type == 13
    certified = requested and mode.startswith("cert-")
    if certified:
        session.send_handshake(client_certificate(pki_dir))
    cke, premaster = client_key_exchange(mode, public)
    session.send_handshake(cke)
    if certified and mode != "cert-without-verify":
        session.send_handshake(certificate_verify(pki_dir, session.transcript, mode))
    master = prf(premaster, b"master secret", client_random + server_random, 48)
    block = prf(master, b"key expansion", server_random + client_random, 40)
    session.send(CCS, b"\x01")
    if mode == "drop-after-ccs":
        raise EOFError("hung up after the ChangeCipherSpec")
    session.write = Gcm12(block[0:16], block[32:36])
    verify = prf(master, b"client finished", hashlib.sha256(session.transcript).digest(), 12)
    sent = verify[:11] + bytes([verify[11] ^ 1]) if mode == "bad-finished" else verify
    session.send_handshake(msg(20, sent))
    content_type, payload = session.receive()
    if content_type == ALERT:
        raise ServerAlert(payload)
    assert content_type == CCS
    session.read = Gcm12(block[16:32], block[36:40])
    finished = session.next_handshake()
    expected = prf(master, b"server finished", hashlib.sha256(session.transcript[:-16]).digest(), 12)
    assert hmac.compare_digest(finished[4:], expected), "server Finished"
    return verify


def stray_message(mode):
    """The handshake message a stray mode sends after the handshake."""
    if mode == "stray-hello-request":
        return msg(0, b"")
    if mode == "stray-server-hello":
        reneg = vec16(u16(0xFF01) + vec16(vec8(b"")))
        return msg(2, b"\x03\x03" + os.urandom(32) + vec8(os.urandom(32)) + SUITE + b"\x00" + reneg)
    if mode == "stray-new-session-ticket":
        return msg(4, struct.pack(">I", 7200) + vec16(os.urandom(48)))
    if mode == "stray-99":
        return msg(99, b"\x00\x01\x02\x03")
    if mode == "stray-empty-client-hello":
        return msg(1, b"")
    raise ValueError(mode)


def idle_records(mode):
    """The records an idle mode sends: (content type, content) each."""
    return {"idle-empty": [(APPDATA, b"")] * 33, "idle-warning": [(ALERT, b"\x01\x5a")] * 6,
            "idle-client-hello": [(HANDSHAKE, client_hello("reneg-unsafe-again")) for _ in range(6)],
            "empty-handshake": [(HANDSHAKE, b"")], "ccs-between": [(CCS, b"\x01")]}[mode]


def fragment_records(mode):
    """The records a fragment mode sends: (content type, content) each."""
    if mode == "data-between-fragments":
        hello = client_hello("initial")
        return [(HANDSHAKE, hello[:2]), (APPDATA, REQUEST), (HANDSHAKE, hello[2:])]
    announced = 262143 if mode == "dribble-client-hello" else 1000
    return [(HANDSHAKE, b"\x01" + u24(announced))] + [(HANDSHAKE, b"\x03")] * 40


def stray(session, mode):
    """Sends the stray message (or an idle or fragment mode's records), then the request; how the
    server answered."""
    if mode in IDLE_MODES:
        records = idle_records(mode)
    elif mode in FRAGMENT_MODES:
        records = fragment_records(mode)
    else:
        records = [(HANDSHAKE, stray_message(mode))]
    try:
        for content_type, content in records:
            session.send(content_type, content)
        session.send(APPDATA, REQUEST)
    except ConnectionError:
        pass  # a server that ended the connection early has said why: its alert is read below
    said, out = "", b""
    while True:
        content_type, payload = session.receive()
        if content_type == ALERT and payload[0] == 2:
            return said + "alert 2 %d" % payload[1]
        if content_type == ALERT and payload[1] != 0:
            said += "alert 1 %d then " % payload[1]
        elif content_type == ALERT:  # close_notify: the page is whole
            session.send(ALERT, b"\x01\x00")
            return said + "page " + text(out)
        elif content_type == APPDATA:
            out += payload
        else:
            return said + "record %d" % content_type


def text(page_bytes):
    return page_bytes.decode(errors="replace").replace("\r\n", " ").replace("\n", " ")


def page(session):
    session.send(APPDATA, REQUEST)
    out = b""
    while True:
        content_type, payload = session.receive()
        if content_type == ALERT:
            session.send(ALERT, b"\x01\x00")
            return out
        out += payload


def renegotiate(session, mode, verify):
    session.transcript = b""
    session.send_handshake(client_hello(mode, verify))
    content_type, payload = session.receive()
    if content_type == ALERT:
        return "alert %d %d" % (payload[0], payload[1])
    return "record %d" % content_type


def run(mode, port, pki_dir):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn = Conn(sock)
    session = Session(conn)
    try:
        if mode == "sslv2":
            # A version 2 CLIENT-HELLO (RFC 6101 appendix E.2) offering SSL 3.0.
            body = b"\x01\x03\x00" + u16(3) + u16(0) + u16(16) + b"\x00\x00\x2f" + os.urandom(16)
            sock.sendall(struct.pack(">H", 0x8000 | len(body)) + body)
            content_type, _, payload = conn.record()
            return "alert %d %d" % (payload[0], payload[1])
        verify = handshake(session, mode, pki_dir)
        if mode.startswith("stray-") or mode in IDLE_MODES or mode in FRAGMENT_MODES:
            return stray(session, mode)
        if not mode.startswith("reneg-") or mode == "reneg-info-initial":
            return "page " + text(page(session))
        answer = renegotiate(session, "reneg-unsafe-again" if mode == "reneg-unsafe" else mode, verify)
        if mode == "reneg-unsafe":
            answer += " then page " + text(page(session))
        return answer
    except ServerAlert as a:
        return "alert %d %d" % (a.args[0][0], a.args[0][1])
    except (EOFError, ConnectionError, socket.timeout):
        return "closed"
    finally:
        sock.close()


def main():
    print("result: " + run(sys.argv[2], int(sys.argv[1]), sys.argv[3] if len(sys.argv) > 3 else ""), flush=True)


if __name__ == "__main__":
    main()
