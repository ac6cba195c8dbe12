#!/usr/bin/python3
"""SSH servers of two other implementations for the transport's set-up tests.

Usage: ssh_kexpeers.py paramiko|asyncssh COMPRESSION [rekey]
       ssh_kexpeers.py auth
       ssh_kexpeers.py rekeyauth
       ssh_kexpeers.py ident CASE...
Listens on an ephemeral loopback port, prints "ready PORT" and serves connections until killed.
Each server offers every algorithm the tests force from the client side (paramiko: group1,
group-exchange, hmac-md5, RSA and DSA host keys; asyncssh: blowfish-cbc and arcfour), and answers
the "ssh-userauth" service request. COMPRESSION is the server's only compression list
(comma-separated), e.g. "none" or "zlib". With "rekey" (paramiko), the server starts a second
key exchange as soon as the first one is done and then sends a SERVICE_ACCEPT as a marker. "ident" serves one hostile identification phase
per connection, the CASEs in order: lines1025, long300, nul, ftp220, ssh15.
"auth" is a paramiko server for user authentication whose user name picks a script of hand-built
messages (see AUTH_SCRIPTS); the password "pw" is right for every user.
"rekeyauth" is a paramiko server for password logins ("pw") that starts a key exchange of its own
when the password request arrives and answers it under the new keys; it prints "keys with KEX
session HEX" for the first exchange and "rekeyed with KEX session HEX" for its own. It offers curve25519, ecdh-sha2-nistp256,
diffie-hellman-group14-sha256 and diffie-hellman-group-exchange-sha256: the client picks.
"""
import sys

from ssh_serving import listen_loopback, raw, serve_each_in_thread


def run_server(t, server, started=lambda: None):
    """Serves one connection on t (started runs after the key exchange) until the client's login,
    20 seconds at most, then closes it."""
    try:
        t.start_server(server=server)
        started()
        t.accept(20)
    except Exception:
        pass
    finally:
        t.close()


def serve_paramiko(comp, rekey):
    import paramiko

    paramiko.Transport.load_server_moduli()
    rsa = paramiko.RSAKey.generate(2048)
    dss = paramiko.DSSKey.generate(1024)

    class Server(paramiko.ServerInterface):
        def get_allowed_auths(self, username):
            return "password"

    def handle(conn):
        t = paramiko.Transport(conn)
        t.add_server_key(rsa)
        t.add_server_key(dss)
        opts = t.get_security_options()
        opts.kex = ("diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
                    "diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha256")
        opts.digests = ("hmac-md5", "hmac-sha1", "hmac-sha2-256")
        opts.compression = tuple(comp.split(","))

        def rekey_then_mark():
            t.renegotiate_keys()
            # A marker under the new keys: a client that has read it has run the rekey.
            raw(t, 6, "rekeyed")

        run_server(t, Server(), rekey_then_mark if rekey else lambda: None)

    serve_each_in_thread(handle)


def serve_asyncssh(comp, rekey):
    import asyncio
    import asyncssh

    async def main():
        key = asyncssh.generate_private_key("ssh-ed25519")
        server = await asyncssh.listen("127.0.0.1", 0, server_host_keys=[key],
                                       encryption_algs=["blowfish-cbc", "arcfour128", "arcfour256", "aes128-ctr"],
                                       compression_algs=comp.split(","))
        print("ready %d" % server.sockets[0].getsockname()[1], flush=True)
        await server.wait_closed()

    asyncio.run(main())


IDENT_CASES = {
    "lines1025": b"x\r\n" * 1025 + b"SSH-2.0-late\r\n",
    "long300": b"SSH-2.0-" + b"v" * 290 + b"\r\n",
    "nul": b"SSH-2.0-a\0b\r\n",
    "ftp220": b"220 ftp.example ready\r\n",
    "ssh15": b"SSH-1.5-old\r\n",
}


def serve_ident(cases):
    srv = listen_loopback()
    for case in cases:
        conn, _ = srv.accept()
        try:
            conn.sendall(IDENT_CASES[case])
            conn.settimeout(10)
            while conn.recv(4096):
                pass
        except OSError:
            pass
        conn.close()


def serve_auth():
    import paramiko

    key = paramiko.RSAKey.generate(2048)

    class Server(paramiko.ServerInterface):
        def __init__(self, t):
            self.t = t

        def get_allowed_auths(self, username):
            return "keyboard-interactive" if username.startswith("kbd") else "password"

        def check_auth_none(self, username):
            self.user = username
            if username == "none":
                return paramiko.AUTH_SUCCESSFUL
            if username in ("banner", "emptybanner"):
                raw(self.t, 53, "Welcome\r\n\x1b[31mred\r\n" if username == "banner" else "", "en")
            if username == "extinfo":
                raw(self.t, 7, 1, "server-sig-algs", "ssh-ed25519,rsa-sha2-512")
            if username == "global":
                raw(self.t, 80, "keepalive@openssh.com", True)
                raw(self.t, 80, "no-reply@example", False)
            return paramiko.AUTH_FAILED

        def check_auth_password(self, username, password):
            if username == "changereq":
                raw(self.t, 60, "Password expired", "en")
            if username == "disconnect":
                raw(self.t, 1, 11, "Go away now", "en")
            return paramiko.AUTH_SUCCESSFUL if password == "pw" else paramiko.AUTH_FAILED

        def check_auth_interactive(self, username, submethods):
            count = 101 if username == "kbd101" else 0
            q = paramiko.InteractiveQuery("name", "instruction")
            for i in range(count):
                q.add_prompt("Prompt %d: " % i, False)
            return q

        def check_auth_interactive_response(self, responses):
            return paramiko.AUTH_SUCCESSFUL if list(responses) == [] else paramiko.AUTH_FAILED

    def handle(conn):
        t = paramiko.Transport(conn)
        t.add_server_key(key)
        # The client's answers to the global requests, counted in the output.
        t._handler_table = dict(t._handler_table)
        t._handler_table[82] = lambda tr, m: print("REQUEST_FAILURE received", flush=True)
        # paramiko refuses any global reply before the login; this server wants to see it.
        t._ensure_authed = lambda ptype, m: None
        srv = Server(t)
        srv.user = ""
        run_server(t, srv)

    serve_each_in_thread(handle)


# Key exchange messages (RFC 4253 7.1): the only ones a side may send while its exchange runs.
KEX_MESSAGES = {1, 2, 3, 4} | set(range(20, 50))


def hold_until_newkeys(t):
    """Holds what paramiko would send in the middle of a key exchange until NEWKEYS has arrived,
    printing the exchange and the session id at each NEWKEYS."""
    held = []
    send = t._send_message

    def send_message(m):
        if t.in_kex and m.asbytes()[0] not in KEX_MESSAGES:
            held.append(m)
        else:
            send(m)

    def newkeys(tr, m):
        kex = tr.kex_engine.name if tr.kex_engine and hasattr(tr.kex_engine, "name") else \
            "curve25519-sha256@libssh.org"
        first = not tr.initial_kex_done
        type(tr)._parse_newkeys(tr, m)
        print("%s with %s session %s" % ("keys" if first else "rekeyed", kex, tr.session_id.hex()), flush=True)
        while held:
            send(held.pop(0))

    t._send_message = send_message
    t._handler_table = dict(t._handler_table)
    t._handler_table[21] = newkeys


def serve_rekey_auth():
    import paramiko

    paramiko.Transport.load_server_moduli()
    key = paramiko.RSAKey.generate(2048)

    class Server(paramiko.ServerInterface):
        def __init__(self, t):
            self.t = t

        def get_allowed_auths(self, username):
            return "password"

        def check_auth_password(self, username, password):
            # The server's own exchange between the "none" query and this answer.
            self.t._send_kex_init()
            return paramiko.AUTH_SUCCESSFUL if password == "pw" else paramiko.AUTH_FAILED

    def handle(conn):
        t = paramiko.Transport(conn)
        t.add_server_key(key)
        t.get_security_options().kex = ("curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                                        "diffie-hellman-group14-sha256", "diffie-hellman-group-exchange-sha256")
        hold_until_newkeys(t)
        run_server(t, Server(t))

    serve_each_in_thread(handle)


if __name__ == "__main__":
    if sys.argv[1] == "ident":
        serve_ident(sys.argv[2:])
    elif sys.argv[1] == "auth":
        serve_auth()
    elif sys.argv[1] == "rekeyauth":
        serve_rekey_auth()
    else:
        {"paramiko": serve_paramiko, "asyncssh": serve_asyncssh}[sys.argv[1]](sys.argv[2], sys.argv[3:] == ["rekey"])
