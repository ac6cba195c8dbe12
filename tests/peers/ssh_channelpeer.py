#!/usr/bin/python3
"""A paramiko SSH server that answers channel opens with hand-built messages, for the channel
rulings. Listens on an ephemeral loopback port, prints "ready PORT" and serves connections (one
thread each) until killed. The password "pw" is right for every user; the user name picks the
script that answers the CHANNEL_OPEN (OPEN_SCRIPTS). What the client sends on the channel is
printed after the user name: "USER got CLOSE 5", "USER got FAILURE 5", "USER got DATA 5 N" ...
"""
import paramiko

from ssh_serving import raw, serve_each_in_thread

SERVER_CHANNEL = 5


def confirm(t, ours, window=65536, max_packet=32768):
    raw(t, 91, ours, SERVER_CHANNEL, window, max_packet)


def overflow(t, ours):
    confirm(t, ours)
    # 65 packets of 32 KiB: one more than the 2 MiB window the client announced.
    for _ in range(65):
        raw(t, 94, ours, b"o" * 32768)


def requests(t, ours):
    confirm(t, ours)
    raw(t, 98, ours, "keepalive@openssh.com", True)
    raw(t, 98, ours, "exit-status", False, 7)


OPEN_SCRIPTS = {
    # A confirmation that ends after the window size.
    "truncated": lambda t, ours: raw(t, 91, ours, SERVER_CHANNEL, 1000),
    "tinypacket": lambda t, ours: confirm(t, ours, max_packet=64),
    "overflow": overflow,
    "closefirst": lambda t, ours: (confirm(t, ours), raw(t, 97, ours)),
    "requests": requests,
    # A window of 5,000 bytes that is never raised.
    "stuck": lambda t, ours: confirm(t, ours, window=5000),
    # No answer to the open.
    "silentopen": lambda t, ours: None,
    # Opened, and our CLOSE is never answered.
    "quietclose": confirm,
}


def handle(conn):
    t = paramiko.Transport(conn)
    t.add_server_key(KEY)
    user = {"name": "?"}

    def say(text):
        print(user["name"] + " " + text, flush=True)

    class Server(paramiko.ServerInterface):
        def get_allowed_auths(self, username):
            return "password"

        def check_auth_password(self, username, password):
            user["name"] = username
            return paramiko.AUTH_SUCCESSFUL if password == "pw" else paramiko.AUTH_FAILED

    def on_open(tr, m):
        kind = m.get_text()
        ours = m.get_int()
        say("got OPEN %s" % kind)
        OPEN_SCRIPTS[user["name"]](tr, ours)

    t._handler_table = dict(t._handler_table)
    t._handler_table[90] = on_open
    t._handler_table[93] = lambda tr, m: say("got WINDOW_ADJUST %d %d" % (m.get_int(), m.get_int()))
    t._handler_table[94] = lambda tr, m: say("got DATA %d %d" % (m.get_int(), len(m.get_binary())))
    t._handler_table[97] = lambda tr, m: say("got CLOSE %d" % m.get_int())
    t._handler_table[100] = lambda tr, m: say("got FAILURE %d" % m.get_int())
    try:
        t.start_server(server=Server())
        while t.is_active():
            t.join(0.2)
    except Exception as exc:
        say("error: %r" % exc)
    finally:
        t.close()


KEY = paramiko.RSAKey.generate(2048)

if __name__ == "__main__":
    serve_each_in_thread(handle)
