#!/usr/bin/python3
"""The mailboxes Python's email package (policy.default, headerregistry) reads from To fields. The
file named by the argument holds one field value a line, hex-encoded; each is parsed as the To field
of a message, and for each the output line is the hex of its mailboxes: "name\\x01address" entries
joined by "\\x02"."""
import sys
from email import policy
from email.parser import BytesParser


def mailboxes(value):
    msg = BytesParser(policy=policy.default).parsebytes(b"To: " + value + b"\r\n\r\n")
    return "\x02".join(a.display_name + "\x01" + a.addr_spec for a in msg["to"].addresses)


def main():
    with open(sys.argv[1]) as f:
        for line in f.read().split():
            print(mailboxes(bytes.fromhex(line)).encode().hex())


if __name__ == "__main__":
    main()
