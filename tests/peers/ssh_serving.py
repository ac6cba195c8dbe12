"""What the Python SSH peers share: the loopback listener they announce, a thread for each
connection, and messages built by hand on a paramiko transport."""
import socket
import threading


def listen_loopback():
    """A listener on an ephemeral loopback port, announced as "ready PORT"."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("ready %d" % srv.getsockname()[1], flush=True)
    return srv


def serve_each_in_thread(handle):
    """Hands every connection to handle in a thread of its own, until killed."""
    srv = listen_loopback()
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def raw(t, *fields):
    """Sends the message of type fields[0] with the other fields (boolean, uint32 or string) on the
    paramiko transport t."""
    import paramiko

    m = paramiko.Message()
    m.add_byte(bytes([fields[0]]))
    for f in fields[1:]:
        if isinstance(f, bool):
            m.add_boolean(f)
        elif isinstance(f, int):
            m.add_int(f)
        else:
            m.add_string(f)
    t._send_message(m)
