#!/usr/bin/python3
"""A TLS server that misbehaves on purpose, built on python3-cryptography, for client refusal tests.

Usage: tls_hostile.py CERT_CHAIN_PEM KEY_PEM MODE
Listens on an ephemeral loopback port, prints "ready PORT", serves one connection, then exits.
It speaks TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256 (x25519) or TLS 1.3 with TLS_AES_128_GCM_SHA256
(x25519), an RSA key, and no extended master secret. MODE says what it does wrong:
  tls12-good           nothing: a full handshake, one answer, close_notify
  bad-finished         its TLS 1.2 Finished carries wrong verify data
  ske-hash-0           its ServerKeyExchange names hash 0 (none)
  hello-request        no renegotiation_info, then a HelloRequest after the handshake, then data
  downgrade            its TLS 1.2 random ends with the TLS 1.2 downgrade sentinel
  unoffered-suite      it chooses TLS_RSA_WITH_AES_128_CCM, which the client never offers
  reneg-info           its first ServerHello's renegotiation_info holds verify data
  bad-reneg            it asks to renegotiate, then answers with only the client's verify data
  silent               it answers, then never sends close_notify nor answers the client's
  tls13-good           nothing, in TLS 1.3
  tls13-pkcs1-verify   its TLS 1.3 CertificateVerify uses rsa_pkcs1_sha256
  drop-before-ccs      it reads the client's Finished and hangs up before its ChangeCipherSpec
  reneg-hello-requests nothing a client may refuse: HelloRequests where the client is negotiating,
                       which it ignores (two before the first ServerHello; in a renegotiation one
                       more in the record of the one that asks for it, two between the client's
                       hello and the ServerHello, one inside its flight and one in the record of
                       its Finished); after the client's request it renegotiates so, answers,
                       asks for a second renegotiation once that one is over, and answers again
                       with ANSWER_AGAIN; it prints "renegotiated" each time the client's Finished
                       is right
The modes below end with one line telling what the client said next: "client alert LEVEL
DESCRIPTION" (opened with whichever of the client's keys fits, or in clear), "client sent
ClientHello" (in clear), "client closed" on EOF, "client silent" when nothing came within the wait,
or "client record TYPE" (its content type, with "unopened" when no key fits); a ClientKeyExchange
in clear before it is told as "client sent ClientKeyExchange".
  stray-client-hello   after a good TLS 1.2 handshake and the client's request, a protected
                       ClientHello in place of the answer
  stray-99             the same with a handshake message of unknown type 99
  stray-empty          the same with a Certificate of length 0
  stray-server-hello   the same with a ServerHello
  stray-ske            the same with its ServerKeyExchange again
  tls13-stray-client-hello, tls13-stray-99
                       the same after a TLS 1.3 handshake, under the server's application key
  tls13-keyupdate-early  a KeyUpdate in its encrypted flight, before its Finished
  tls13-keyupdate-bad-value  after the handshake and the request, a KeyUpdate whose value is 2
  tls13-keyupdate-not-last   the same with a KeyUpdate followed, in its record, by a NewSessionTicket
  hello-request-flood  33 HelloRequests, each in a record of its own, before its ServerHello: one more
                       than a negotiating client ignores
  ecdhe-no-ske         it chooses ECDHE-RSA-AES128-GCM-SHA256 and sends no ServerKeyExchange
  rsa-with-ske         it chooses TLS_RSA_WITH_AES_128_GCM_SHA256 and sends a ServerKeyExchange
  hrr-no-change        a HelloRetryRequest with no key_share and no cookie: it changes nothing
  hrr-offered-group    a HelloRetryRequest for x25519, whose share the first hello carried
  hrr-p384-then-x25519 a HelloRetryRequest for secp384r1, then, after the second hello, a
                       ServerHello and flight keyed with the first hello's x25519 share
  hrr-p384-good        nothing: a HelloRetryRequest for secp384r1, then a P-384 handshake, one
                       answer, close_notify
  ccs-half-message     after reading the client's Finished, the first two bytes of its own Finished
                       in a record of their own, then its ChangeCipherSpec and Finished
  tls13-close-first    nothing wrong: the answer and its close_notify (which closes only its own
                       direction), then it waits for what the client says
  byte-by-byte, tls13-byte-by-byte
                       nothing wrong, as over a slow link: it answers the client's request and
                       three more, each answer in one record that comes a byte at a time, 10 ms
                       apart; then its close_notify
The modes below come after a good handshake and the client's request, in TLS 1.2 or (with "tls13-"
before them) TLS 1.3. Each sends records that carry nothing the application sees, and the server
then tells every alert the client sends ("client alert LEVEL DESCRIPTION") until a fatal one, its
hang-up ("client closed") or three seconds of silence ("client silent"):
  idle-empty           33 empty application data records
  idle-warning         6 warning alerts user_canceled
  idle-hello-request   6 HelloRequests (TLS 1.2 only; its hello signals no RFC 5746)
  idle-keyupdate       33 KeyUpdates, update_not_requested, each under the keys the one before made
                       (TLS 1.3 only)
  empty-handshake      one handshake record with nothing in it
  ccs-between          one ChangeCipherSpec (in TLS 1.3 in clear, after the server's Finished)
  padding-only         one record whose inner plaintext is zeros only (TLS 1.3 only)
  idle-legal           as many of each as a client takes in a row (32 empty records, 5 warnings
                       user_canceled; in TLS 1.3 also 32 KeyUpdates and 2 NewSessionTickets), then
                       the answer and close_notify
  quiet                nothing at all: it only tells what the client sends
  dribble-keyupdate    a KeyUpdate header announcing 262,143 bytes, then 100 handshake records of one
                       byte each, then the answer (TLS 1.3 only)
  dribble-ticket       a NewSessionTicket announcing 131,081 bytes, its header in one record and then
                       40 records of one byte each, then the answer (TLS 1.3 only)
  data-between-fragments  the first two bytes of a HelloRequest (in TLS 1.3 of a NewSessionTicket),
                       then the answer as application data, then the rest of the message
The modes below come after a good TLS 1.3 handshake and the client's request. The server then reads
nothing more, prints "stalled", sends one record and holds the connection, reading nothing, until it
is stopped:
  tls13-keyupdate-stalled  a KeyUpdate asking for the client's (update_requested)
  tls13-bad-mac-stalled    application data whose tag is wrong
The mode below comes after a good TLS 1.3 handshake and the client's request, with a receive buffer
of a few kilobytes:
  tls13-half-close-mid-record  once the client sends more, it reads nothing for a second (the
                       client's records back up, one of them under way), half-closes (FIN, no
                       close_notify), and after half a second reads what the client sends to its
                       end, then tells "client sent N records, all whole" or "client cut a record:
                       M of L bytes, after N whole records"
"""
import hashlib
import hmac
import os
import select
import socket
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric import ec, padding, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

HANDSHAKE, CCS, ALERT, APPDATA = 22, 20, 21, 23
# SHA-256 of "HelloRetryRequest": the random that makes a ServerHello a HelloRetryRequest (RFC 8446 §4.1.3).
HRR_RANDOM = hashlib.sha256(b"HelloRetryRequest").digest()
REPORTED = {"stray-client-hello", "stray-99", "stray-empty", "stray-server-hello", "stray-ske",
            "tls13-stray-client-hello", "tls13-stray-99", "tls13-keyupdate-early", "tls13-keyupdate-bad-value",
            "tls13-keyupdate-not-last",
            "hello-request-flood", "ecdhe-no-ske", "rsa-with-ske", "hrr-no-change", "hrr-offered-group", "hrr-p384-then-x25519",
            "hrr-p384-good", "ccs-half-message", "tls13-close-first"}
# Records that carry nothing: how many of each a client takes in a row (one more is too many).
IDLE_BOUNDS = {"empty": 32, "warning": 5, "hello-request": 5, "keyupdate": 32}
AFTER_HANDSHAKE = ("empty-handshake", "ccs-between", "padding-only", "quiet", "dribble-keyupdate", "dribble-ticket",
                   "data-between-fragments")
STALLED = ("tls13-keyupdate-stalled", "tls13-bad-mac-stalled")
ANSWER = b"HTTP/1.0 200 ok\r\n\r\nhostile server\n"
ANSWER_AGAIN = b"again, after the second renegotiation\n"
HELLO_REQUEST = bytes(4)
# The pause between two bytes of a byte-by-byte answer.
BYTE_GAP = 0.01


def u16(n):
    return struct.pack(">H", n)


def u24(n):
    return struct.pack(">I", n)[1:]


def vec8(b):
    return bytes([len(b)]) + b


def vec16(b):
    return u16(len(b)) + b


def vec24(b):
    return u24(len(b)) + b


def msg(msg_type, body):
    return bytes([msg_type]) + vec24(body)


def prf(secret, label, seed, n):
    seed = label + seed
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:n]


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand_label(secret, label, context, n):
    info = u16(n) + vec8(b"tls13 " + label) + vec8(context)
    return HKDFExpand(hashes.SHA256(), n, info).derive(secret)


def derive_secret(secret, label, transcript):
    return expand_label(secret, label, hashlib.sha256(transcript).digest(), 32)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.hs_buf = b""

    def read_exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def record(self):
        header = self.read_exact(5)
        return header[0], header, self.read_exact(struct.unpack(">H", header[3:5])[0])

    def send_record(self, content_type, payload, version=b"\x03\x03"):
        self.sock.sendall(bytes([content_type]) + version + u16(len(payload)) + payload)

    def handshake_message(self, decrypt=None):
        """The next whole handshake message (header included) from plaintext or protected records."""
        while True:
            if len(self.hs_buf) >= 4:
                n = 4 + int.from_bytes(self.hs_buf[1:4], "big")
                if len(self.hs_buf) >= n:
                    m, self.hs_buf = self.hs_buf[:n], self.hs_buf[n:]
                    return m
            content_type, header, payload = self.record()
            if decrypt:
                content_type, payload = decrypt(content_type, header, payload)
            if content_type == CCS:
                continue
            if content_type != HANDSHAKE:
                raise EOFError("record type %d" % content_type)
            self.hs_buf += payload


def parse_client_hello(m):
    body = m[4:]
    random = body[2:34]
    at = 34
    sid = body[at + 1:at + 1 + body[at]]
    at += 1 + body[at]
    at += 2 + int.from_bytes(body[at:at + 2], "big")
    at += 1 + body[at]
    exts = {}
    end = at + 2 + int.from_bytes(body[at:at + 2], "big")
    at += 2
    while at < end:
        t = int.from_bytes(body[at:at + 2], "big")
        n = int.from_bytes(body[at + 2:at + 4], "big")
        exts[t] = body[at + 4:at + 4 + n]
        at += 4 + n
    return random, sid, exts


class Gcm12:
    """TLS 1.2 AES-GCM protection of one direction."""

    def __init__(self, key, salt):
        self.aead, self.salt, self.seq = AESGCM(key), salt, 0

    def seal(self, content_type, plain):
        explicit = struct.pack(">Q", self.seq)
        aad = struct.pack(">Q", self.seq) + bytes([content_type]) + b"\x03\x03" + u16(len(plain))
        self.seq += 1
        return explicit + self.aead.encrypt(self.salt + explicit, plain, aad)

    def open(self, content_type, payload):
        explicit, sealed = payload[:8], payload[8:]
        aad = struct.pack(">Q", self.seq) + bytes([content_type]) + b"\x03\x03" + u16(len(sealed) - 16)
        self.seq += 1
        return self.aead.decrypt(self.salt + explicit, sealed, aad)


class Gcm13:
    """TLS 1.3 AES-GCM protection of one direction."""

    def __init__(self, secret):
        self.secret = secret
        self.aead = AESGCM(expand_label(secret, b"key", b"", 16))
        self.iv, self.seq = expand_label(secret, b"iv", b"", 12), 0

    def updated(self):
        """The protection after a KeyUpdate (RFC 8446 §7.2)."""
        return Gcm13(expand_label(self.secret, b"traffic upd", b"", 32))

    def seal_inner(self, inner):
        aad = bytes([APPDATA]) + b"\x03\x03" + u16(len(inner) + 16)
        return self.aead.encrypt(self.nonce(), inner, aad)

    def nonce(self):
        n = bytes(a ^ b for a, b in zip(self.iv, struct.pack(">Q", self.seq).rjust(12, b"\0")))
        self.seq += 1
        return n

    def seal(self, content_type, plain):
        inner = plain + bytes([content_type])
        aad = bytes([APPDATA]) + b"\x03\x03" + u16(len(inner) + 16)
        return self.aead.encrypt(self.nonce(), inner, aad)

    def open(self, header, payload):
        inner = self.aead.decrypt(self.nonce(), payload, header).rstrip(b"\0")
        return inner[-1], inner[:-1]


def answer_and_close(conn, seal):
    conn.record()  # the client's request
    conn.send_record(APPDATA, seal(APPDATA, ANSWER))
    conn.send_record(ALERT, seal(ALERT, b"\x01\x00"))


def answer_byte_by_byte(conn, seal, outer_type):
    """Four answers a byte at a time, the first to the request already read, then close_notify;
    outer_type(inner type) is the content type a record carries on the wire."""
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for request in range(4):
        if request:
            conn.record()
        payload = seal(APPDATA, ANSWER)
        for b in bytes([APPDATA]) + b"\x03\x03" + u16(len(payload)) + payload:
            conn.sock.sendall(bytes([b]))
            time.sleep(BYTE_GAP)
    conn.send_record(outer_type(ALERT), seal(ALERT, b"\x01\x00"))


def server_key_exchange(key, client_random, server_random, eph, pair=b"\x04\x01"):
    """An ECDHE ServerKeyExchange for the x25519 key, signed with the pair (hash, signature)."""
    params = b"\x03" + u16(29) + vec8(raw_public(eph))
    signature = key.sign(client_random + server_random + params, padding.PKCS1v15(), hashes.SHA256())
    return msg(12, params + pair + vec16(signature))


def new_session_ticket():
    """A TLS 1.3 NewSessionTicket (RFC 8446 §4.6.1) for two hours, which the client sets aside."""
    return msg(4, struct.pack(">II", 7200, 0) + vec8(b"\x01") + vec16(b"ticket") + vec16(b""))


def stray_message(mode, ske=b""):
    """The handshake message a stray mode sends where its answer belongs; stray-ske sends the
    handshake's own ServerKeyExchange again."""
    reneg = vec16(u16(0xFF01) + vec16(vec8(b"")))
    kind = mode[len("tls13-"):] if mode.startswith("tls13-") else mode
    if kind == "stray-client-hello":
        return msg(1, b"\x03\x03" + os.urandom(32) + vec8(b"") + vec16(b"\xc0\x2f") + vec8(b"\x00") + reneg)
    if kind == "stray-99":
        return msg(99, b"\x00\x01\x02\x03")
    if kind == "stray-empty":
        return msg(11, b"")
    if kind == "stray-server-hello":
        return msg(2, b"\x03\x03" + os.urandom(32) + vec8(os.urandom(32)) + b"\xc0\x2f\x00" + reneg)
    if kind == "stray-ske":
        return ske
    if kind == "keyupdate-bad-value":
        return msg(24, b"\x02")
    if kind == "keyupdate-not-last":
        return msg(24, b"\x00") + new_session_ticket()
    raise ValueError(mode)


def serve_tls12(conn, chain, key, mode, client_hello):
    """Serves the mode; the openers of the client's records, for the modes that report."""
    client_random, _, _ = parse_client_hello(client_hello)
    server_random = os.urandom(24) + (b"DOWNGRD\x01" if mode == "downgrade" else os.urandom(8))
    # Without RFC 5746 the hello has no extensions at all.
    exts = b"" if mode in ("hello-request", "idle-hello-request") else vec16(u16(0xFF01) + vec16(vec8(b"")))
    if mode == "reneg-info":
        exts = vec16(u16(0xFF01) + vec16(vec8(os.urandom(24))))
    suite = {"unoffered-suite": b"\xc0\x9c", "rsa-with-ske": b"\x00\x9c"}.get(mode, b"\xc0\x2f")
    server_hello = msg(2, b"\x03\x03" + server_random + vec8(os.urandom(32)) + suite + b"\x00" + exts)
    certificate = msg(11, vec24(b"".join(vec24(c) for c in chain)))
    eph = x25519.X25519PrivateKey.generate()
    pair = b"\x00\x01" if mode == "ske-hash-0" else b"\x04\x01"
    ske = b"" if mode == "ecdhe-no-ske" else server_key_exchange(key, client_random, server_random, eph, pair)
    done = msg(14, b"")
    flight = server_hello + certificate + ske + done
    if mode == "reneg-hello-requests":
        conn.send_record(HANDSHAKE, HELLO_REQUEST * 2)
    if mode == "hello-request-flood":
        for _ in range(33):
            conn.send_record(HANDSHAKE, HELLO_REQUEST)
        return []
    conn.send_record(HANDSHAKE, flight)
    if mode in ("ecdhe-no-ske", "rsa-with-ske"):
        return []  # the client's keys are never made: its answer comes in clear
    transcript = client_hello + flight
    cke = conn.handshake_message()
    transcript += cke
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(cke[5:]))
    master = prf(shared, b"master secret", client_random + server_random, 48)
    block = prf(master, b"key expansion", server_random + client_random, 40)
    from_client, to_client = Gcm12(block[0:16], block[32:36]), Gcm12(block[16:32], block[36:40])
    content_type, _, _ = conn.record()
    assert content_type == CCS
    content_type, _, payload = conn.record()
    client_finished = from_client.open(HANDSHAKE, payload)
    transcript += client_finished
    if mode == "drop-before-ccs":
        raise EOFError("hung up before the ChangeCipherSpec")
    verify = prf(master, b"server finished", hashlib.sha256(transcript).digest(), 12)
    if mode == "bad-finished":
        verify = bytes([verify[0] ^ 1]) + verify[1:]
    if mode == "ccs-half-message":
        conn.send_record(HANDSHAKE, msg(20, verify)[:2])
    conn.send_record(CCS, b"\x01")
    conn.send_record(HANDSHAKE, to_client.seal(HANDSHAKE, msg(20, verify)))
    if mode == "hello-request":
        conn.send_record(HANDSHAKE, to_client.seal(HANDSHAKE, msg(0, b"")))
    if mode == "bad-reneg":
        renegotiate_badly(conn, from_client, to_client, client_finished[4:])
        return
    if mode == "reneg-hello-requests":
        content_type, _, payload = conn.record()  # the client's request
        from_client.open(content_type, payload)
        ciphers, verify = (from_client, to_client), (client_finished[4:], verify)
        ciphers, verify = renegotiate12(conn, chain, key, ciphers, verify, True)
        conn.send_record(APPDATA, ciphers[1].seal(APPDATA, ANSWER))
        ciphers, verify = renegotiate12(conn, chain, key, ciphers, verify, False)
        conn.send_record(APPDATA, ciphers[1].seal(APPDATA, ANSWER_AGAIN))
        conn.send_record(ALERT, ciphers[1].seal(ALERT, b"\x01\x00"))
        return
    if mode == "silent":
        conn.record()  # the client's request
        conn.send_record(APPDATA, to_client.seal(APPDATA, ANSWER))
        while True:  # until the client hangs up
            conn.record()
    if mode == "ccs-half-message":
        return [opener12(from_client)]
    if mode.startswith("stray-"):
        content_type, _, payload = conn.record()  # the client's request
        from_client.open(content_type, payload)
        conn.send_record(HANDSHAKE, to_client.seal(HANDSHAKE, stray_message(mode, ske)))
        return [opener12(from_client)]
    if mode.startswith("idle-") or mode in AFTER_HANDSHAKE:
        content_type, _, payload = conn.record()  # the client's request
        from_client.open(content_type, payload)
        send_nothing(conn, mode, to_client, False)
        return [opener12(from_client)]
    if mode == "byte-by-byte":
        conn.record()  # the client's request
        answer_byte_by_byte(conn, to_client.seal, lambda inner: inner)
        return
    answer_and_close(conn, to_client.seal)


def send_nothing(conn, kind, sealer, tls13):
    """The records of a mode that carry nothing the application sees (the module's docstring)."""
    def send(content_type, plain):
        conn.send_record(APPDATA if tls13 else content_type, sealer.seal(content_type, plain))

    if kind == "empty-handshake":
        send(HANDSHAKE, b"")
    elif kind == "ccs-between":
        if tls13:
            conn.send_record(CCS, b"\x01")
        else:
            send(CCS, b"\x01")
    elif kind == "padding-only":
        conn.send_record(APPDATA, sealer.seal_inner(b"\0\0\0"))
    elif kind == "quiet":
        pass
    elif kind in ("dribble-keyupdate", "dribble-ticket", "data-between-fragments"):
        for content_type, plain in fragments(kind, tls13):
            send(content_type, plain)
    elif kind == "idle-legal":
        for name in ("empty", "warning") + (("keyupdate",) if tls13 else ()):
            sealer = send_idle(conn, name, IDLE_BOUNDS[name], sealer, tls13)
        if tls13:
            for _ in range(2):
                send(HANDSHAKE, new_session_ticket())
        send(APPDATA, ANSWER)
        send(ALERT, b"\x01\x00")
    else:
        name = kind[len("idle-"):]
        send_idle(conn, name, IDLE_BOUNDS[name] + 1, sealer, tls13)


def fragments(kind, tls13):
    """The records of a mode that sends one handshake message in fragments: (content type, content) each."""
    if kind == "dribble-keyupdate":
        return [(HANDSHAKE, b"\x18" + u24(262143))] + [(HANDSHAKE, b"\0")] * 100 + [(APPDATA, ANSWER)]
    if kind == "dribble-ticket":
        return [(HANDSHAKE, b"\x04" + u24(131081))] + [(HANDSHAKE, b"\0")] * 40 + [(APPDATA, ANSWER)]
    message = new_session_ticket() if tls13 else msg(0, b"")
    return [(HANDSHAKE, message[:2]), (APPDATA, ANSWER), (HANDSHAKE, message[2:])]


def stall(conn, mode, sealer):
    """Reads nothing more, says so, sends the mode's record and holds the connection until stopped."""
    print("stalled", flush=True)
    if mode == "tls13-keyupdate-stalled":
        conn.send_record(APPDATA, sealer.seal(HANDSHAKE, msg(24, b"\x01")))
    else:
        sealed = sealer.seal(APPDATA, ANSWER)
        conn.send_record(APPDATA, sealed[:-1] + bytes([sealed[-1] ^ 1]))
    time.sleep(60)


def half_close_mid_record(conn, opener):
    """Half-closes while the client's records back up, then reads them to the end (the module's
    docstring)."""
    select.select([conn.sock], [], [], 20)
    time.sleep(1)
    conn.sock.shutdown(socket.SHUT_WR)
    print("half closed", flush=True)
    time.sleep(0.5)
    data = bytearray(conn.buf)
    while True:
        chunk = conn.sock.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    at, whole = 0, 0
    while at + 5 <= len(data):
        n = 5 + int.from_bytes(data[at + 3:at + 5], "big")
        if at + n > len(data):
            break
        try:
            opener.open(bytes(data[at:at + 5]), bytes(data[at + 5:at + n]))
        except InvalidTag:
            print("client record %d does not open" % whole, flush=True)
            return
        at, whole = at + n, whole + 1
    if at == len(data):
        print("client sent %d records, all whole" % whole, flush=True)
    else:
        full = 5 + int.from_bytes(data[at + 3:at + 5], "big") if at + 5 <= len(data) else 5
        print("client cut a record: %d of %d bytes, after %d whole records" % (len(data) - at, full, whole), flush=True)


def send_idle(conn, name, count, sealer, tls13):
    """count records of one kind that carry nothing; the sealer in force after them."""
    for _ in range(count):
        content_type, plain = {"empty": (APPDATA, b""), "warning": (ALERT, b"\x01\x5a"),
                               "hello-request": (HANDSHAKE, msg(0, b"")),
                               "keyupdate": (HANDSHAKE, msg(24, b"\x00"))}[name]
        conn.send_record(APPDATA if tls13 else content_type, sealer.seal(content_type, plain))
        if name == "keyupdate":
            sealer = sealer.updated()
    return sealer


def renegotiate_badly(conn, from_client, to_client, client_verify):
    """Asks for a renegotiation, then answers the new hello with a renegotiation_info that holds only
    the client's verify data, where RFC 5746 wants both sides'."""
    conn.send_record(HANDSHAKE, to_client.seal(HANDSHAKE, msg(0, b"")))
    content_type, _, payload = conn.record()  # the client's request
    from_client.open(content_type, payload)
    _, _, exts = parse_client_hello(conn.handshake_message(lambda t, h, p: (t, from_client.open(t, p))))
    assert exts.get(0xFF01) == vec8(client_verify), "the new hello carries the client's verify data"
    reneg = vec16(u16(0xFF01) + vec16(vec8(client_verify)))
    server_hello = msg(2, b"\x03\x03" + os.urandom(32) + vec8(b"") + b"\xc0\x2f\x00" + reneg)
    conn.send_record(HANDSHAKE, to_client.seal(HANDSHAKE, server_hello))


def renegotiate12(conn, chain, key, ciphers, verify, strays):
    """A renegotiation (RFC 5746) under the connection's protection ciphers (from the client, to it),
    asked for with one HelloRequest; verify holds the last handshake's verify data (the client's, the
    server's). With strays, HelloRequests come where the client is negotiating (the module's
    docstring). The new protection and verify data."""
    from_client, to_client = ciphers
    client_verify, server_verify = verify

    def send(content_type, plain):
        conn.send_record(content_type, to_client.seal(content_type, plain))

    send(HANDSHAKE, HELLO_REQUEST * (2 if strays else 1))
    client_hello = conn.handshake_message(lambda t, h, p: (t, from_client.open(t, p)))
    client_random, _, exts = parse_client_hello(client_hello)
    assert exts.get(0xFF01) == vec8(client_verify), "the new hello carries the client's verify data"
    if strays:
        send(HANDSHAKE, HELLO_REQUEST)
        send(HANDSHAKE, HELLO_REQUEST)
    server_random = os.urandom(32)
    reneg = vec16(u16(0xFF01) + vec16(vec8(client_verify + server_verify)))
    server_hello = msg(2, b"\x03\x03" + server_random + vec8(os.urandom(32)) + b"\xc0\x2f\x00" + reneg)
    certificate = msg(11, vec24(b"".join(vec24(c) for c in chain)))
    eph = x25519.X25519PrivateKey.generate()
    ske = server_key_exchange(key, client_random, server_random, eph)
    done = msg(14, b"")
    # A HelloRequest is in no transcript (RFC 5246 §7.4.1.1).
    send(HANDSHAKE, server_hello + certificate + (HELLO_REQUEST if strays else b"") + ske + done)
    transcript = client_hello + server_hello + certificate + ske + done
    cke = conn.handshake_message(lambda t, h, p: (t, from_client.open(t, p)))
    transcript += cke
    shared = eph.exchange(x25519.X25519PublicKey.from_public_bytes(cke[5:]))
    master = prf(shared, b"master secret", client_random + server_random, 48)
    block = prf(master, b"key expansion", server_random + client_random, 40)
    new_from, new_to = Gcm12(block[0:16], block[32:36]), Gcm12(block[16:32], block[36:40])
    content_type, _, payload = conn.record()
    assert content_type == CCS and from_client.open(CCS, payload) == b"\x01", "the client's ChangeCipherSpec"
    content_type, _, payload = conn.record()
    client_finished = new_from.open(HANDSHAKE, payload)
    expected = prf(master, b"client finished", hashlib.sha256(transcript).digest(), 12)
    assert client_finished == msg(20, expected), "the client's Finished"
    print("renegotiated", flush=True)
    transcript += client_finished
    verify = prf(master, b"server finished", hashlib.sha256(transcript).digest(), 12)
    send(CCS, b"\x01")
    conn.send_record(HANDSHAKE, new_to.seal(HANDSHAKE, msg(20, verify) + (HELLO_REQUEST if strays else b"")))
    return (new_from, new_to), (expected, verify)


def key_shares(exts):
    """The key_share extension's shares by group."""
    shares, out = exts.get(51, b"")[2:], {}
    while len(shares) >= 4:
        group, n = int.from_bytes(shares[0:2], "big"), int.from_bytes(shares[2:4], "big")
        out[group] = shares[4:4 + n]
        shares = shares[4 + n:]
    return out


def key_agreement(group, peer_share):
    """The shared secret and the server's share, for x25519 (29) or secp384r1 (24)."""
    if group == 24:
        eph = ec.generate_private_key(ec.SECP384R1())
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP384R1(), peer_share)
        share = eph.public_key().public_bytes(serialization.Encoding.X962,
                                              serialization.PublicFormat.UncompressedPoint)
        return eph.exchange(ec.ECDH(), peer), share
    eph = x25519.X25519PrivateKey.generate()
    return eph.exchange(x25519.X25519PublicKey.from_public_bytes(peer_share)), raw_public(eph)


def hello_retry_request(sid, group):
    """A HelloRetryRequest for TLS_AES_128_GCM_SHA256 naming the group, or no key_share when 0."""
    exts = u16(43) + vec16(b"\x03\x04")
    if group:
        exts += u16(51) + vec16(u16(group))
    return msg(2, b"\x03\x03" + HRR_RANDOM + vec8(sid) + b"\x13\x01\x00" + vec16(exts))


def next_is_handshake(conn):
    """Whether the client's next record, a ChangeCipherSpec passed over, is a handshake record; the
    record stays to be read."""
    while True:
        content_type, header, payload = conn.record()
        if content_type != CCS:
            conn.buf = header + payload + conn.buf
            return content_type == HANDSHAKE


def serve_tls13(conn, chain, key, mode, client_hello):
    """Serves the mode; the openers of the client's records, for the modes that report."""
    _, sid, exts = parse_client_hello(client_hello)
    transcript = client_hello
    group, peer_share = 29, key_shares(exts).get(29)
    if mode.startswith("hrr-"):
        retry = hello_retry_request(sid, {"hrr-no-change": 0, "hrr-offered-group": 29}.get(mode, 24))
        conn.send_record(HANDSHAKE, retry)
        if mode in ("hrr-no-change", "hrr-offered-group") or not next_is_handshake(conn):
            return []
        # The first hello stays in the transcript as its hash (RFC 8446 §4.4.1).
        client_hello = conn.handshake_message()
        transcript = msg(254, hashlib.sha256(transcript).digest()) + retry + client_hello
        second_shares = key_shares(parse_client_hello(client_hello)[2])
        assert list(second_shares) == [24], "the second hello carries one share, for secp384r1"
        if mode == "hrr-p384-good":
            group, peer_share = 24, second_shares[24]
    shared, server_share = key_agreement(group, peer_share)
    server_exts = u16(43) + vec16(b"\x03\x04") + u16(51) + vec16(u16(group) + vec16(server_share))
    server_hello = msg(2, b"\x03\x03" + os.urandom(32) + vec8(sid) + b"\x13\x01\x00" + vec16(server_exts))
    conn.send_record(HANDSHAKE, server_hello)
    transcript += server_hello
    zero = b"\0" * 32
    handshake_secret = hkdf_extract(derive_secret(hkdf_extract(zero, zero), b"derived", b""), shared)
    c_hs = derive_secret(handshake_secret, b"c hs traffic", transcript)
    s_hs = derive_secret(handshake_secret, b"s hs traffic", transcript)
    to_client = Gcm13(s_hs)
    flight = msg(8, vec16(b""))
    flight += msg(11, b"\x00" + vec24(b"".join(vec24(c) + u16(0) for c in chain)))
    content = b" " * 64 + b"TLS 1.3, server CertificateVerify\x00" + hashlib.sha256(transcript + flight).digest()
    if mode == "tls13-pkcs1-verify":
        scheme, pad = 0x0401, padding.PKCS1v15()
    else:
        scheme, pad = 0x0804, padding.PSS(padding.MGF1(hashes.SHA256()), 32)
    flight += msg(15, u16(scheme) + vec16(key.sign(content, pad, hashes.SHA256())))
    finished_key = expand_label(s_hs, b"finished", b"", 32)
    finished = msg(20, hmac.new(finished_key, hashlib.sha256(transcript + flight).digest(), hashlib.sha256).digest())
    # A KeyUpdate is no transcript message; this one comes where no KeyUpdate may.
    early = msg(24, b"\x00") if mode == "tls13-keyupdate-early" else b""
    conn.send_record(APPDATA, to_client.seal(HANDSHAKE, flight + early + finished))
    transcript += flight + finished
    master = hkdf_extract(derive_secret(handshake_secret, b"derived", b""), zero)
    c_ap = derive_secret(master, b"c ap traffic", transcript)
    s_ap = derive_secret(master, b"s ap traffic", transcript)
    from_client = Gcm13(c_hs)
    if mode in ("tls13-keyupdate-early", "hrr-p384-then-x25519"):
        return [opener13(from_client)]
    conn.handshake_message(lambda t, h, p: from_client.open(h, p) if t == APPDATA else (t, p))
    from_app, to_app = Gcm13(c_ap), Gcm13(s_ap)
    content_type, header, payload = conn.record()
    from_app.open(header, payload)
    if mode in ("tls13-stray-client-hello", "tls13-stray-99", "tls13-keyupdate-bad-value", "tls13-keyupdate-not-last"):
        conn.send_record(APPDATA, to_app.seal(HANDSHAKE, stray_message(mode)))
    elif mode in STALLED:
        stall(conn, mode, to_app)
    elif mode == "tls13-half-close-mid-record":
        half_close_mid_record(conn, from_app)
    elif mode[len("tls13-"):].startswith("idle-") or mode[len("tls13-"):] in AFTER_HANDSHAKE:
        send_nothing(conn, mode[len("tls13-"):], to_app, True)
    elif mode == "tls13-byte-by-byte":
        answer_byte_by_byte(conn, to_app.seal, lambda inner: APPDATA)
    else:
        conn.send_record(APPDATA, to_app.seal(APPDATA, ANSWER))
        conn.send_record(APPDATA, to_app.seal(ALERT, b"\x01\x00"))
    return [opener13(from_app), opener13(from_client)]


def opener12(cipher):
    return guarded(cipher, lambda t, h, p: (t, cipher.open(t, p)))


def opener13(cipher):
    return guarded(cipher, lambda t, h, p: cipher.open(h, p))


def guarded(cipher, open_record):
    """open_record as a try: None, with the cipher's sequence number as it was, when the record does
    not open under its key."""
    def attempt(content_type, header, payload):
        seq = cipher.seq
        try:
            return open_record(content_type, header, payload)
        except (InvalidTag, ValueError, IndexError):
            cipher.seq = seq
            return None
    return attempt


def clear_messages(payload):
    """The types of the handshake messages that exactly fill the record, or None."""
    types = []
    while len(payload) >= 4:
        n = 4 + int.from_bytes(payload[1:4], "big")
        types.append(payload[0])
        payload = payload[n:] if n <= len(payload) else b"\0"
    return types if not payload else None


def client_record(conn, openers):
    """The client's next record as (content type, payload, opened with whichever opener fits or None),
    or None once it has printed "client closed" (EOF) or "client silent" (the socket's time-out)."""
    try:
        content_type, header, payload = conn.record()
    except (EOFError, ConnectionError):
        print("client closed", flush=True)
        return None
    except socket.timeout:
        print("client silent", flush=True)
        return None
    if content_type == CCS:  # never protected
        return content_type, payload, None
    return content_type, payload, next((o for o in (op(content_type, header, payload) for op in openers) if o), None)


def alert_of(content_type, payload, opened):
    """(LEVEL, DESCRIPTION) of an alert the client sent, protected or in clear; None for anything else."""
    if opened:
        content_type, payload = opened
    return (payload[0], payload[1]) if content_type == ALERT and len(payload) == 2 else None


def report_client(conn, openers):
    """Prints what the client says next (the module's docstring has the lines)."""
    while True:
        record = client_record(conn, openers)
        if record is None:
            return
        content_type, payload, opened = record
        if content_type == CCS:
            continue
        clear = clear_messages(payload) if opened is None and content_type == HANDSHAKE else None
        if clear and 16 in clear:
            print("client sent ClientKeyExchange", flush=True)
            continue
        alert = alert_of(content_type, payload, opened)
        if clear and 1 in clear:
            print("client sent ClientHello", flush=True)
        elif alert:
            print("client alert %d %d" % alert, flush=True)
        elif opened:
            print("client record %d" % opened[0], flush=True)
        else:
            print("client record %d unopened" % content_type, flush=True)
        return


def report_alerts(conn, openers):
    """Prints each alert the client sends until a fatal one, its hang-up or three seconds of silence."""
    conn.sock.settimeout(3)
    while True:
        record = client_record(conn, openers)
        if record is None:
            return
        alert = alert_of(*record)
        if alert:
            print("client alert %d %d" % alert, flush=True)
            if alert[0] == 2:
                return


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def load_chain(path):
    with open(path, "rb") as f:
        text = f.read()
    marker = b"-----BEGIN CERTIFICATE-----"
    blocks = [marker + b for b in text.split(marker)[1:]]
    return [x509.load_pem_x509_certificate(b).public_bytes(serialization.Encoding.DER) for b in blocks]


def main():
    chain_pem, key_pem, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    chain = load_chain(chain_pem)
    with open(key_pem, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if mode == "tls13-half-close-mid-record":
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the accepted socket inherits it
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print("ready %d" % srv.getsockname()[1], flush=True)
    sock, _ = srv.accept()
    sock.settimeout(20)  # every read is bounded
    conn = Conn(sock)
    try:
        client_hello = conn.handshake_message()
        if mode.startswith("tls13") or mode.startswith("hrr-"):
            openers = serve_tls13(conn, chain, key, mode, client_hello)
        else:
            openers = serve_tls12(conn, chain, key, mode, client_hello)
        kind = mode[len("tls13-"):] if mode.startswith("tls13-") else mode
        if kind.startswith("idle-") or kind in AFTER_HANDSHAKE:
            report_alerts(conn, openers)
        elif mode in REPORTED:
            report_client(conn, openers)
        else:
            # Whatever the client says last (an alert, its close_notify) is read before hanging up.
            conn.record()
    except (EOFError, ConnectionError, AssertionError, socket.timeout) as e:
        print("ended: %r" % e, flush=True)
    sock.close()


if __name__ == "__main__":
    main()
