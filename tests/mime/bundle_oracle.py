#!/usr/bin/python3
"""The orders of a batch of e-mails under each bundle sort mode, by Python's sorted() over the
header values Python's email package reads (policy.default).

Usage: bundle_oracle.py DIR; DIR holds NAME.eml files. Prints one line per mode: the mode
character, a tab, then the names in sorted order separated by spaces. Texts compare by code point,
which is the order of their UTF-8 bytes; dates by their Unix time."""
import sys
from email import policy
from email.parser import BytesParser
from email.utils import parsedate_to_datetime
from pathlib import Path


def first_to(m):
    # The first recipient, name and address as the bundle writes it: "Name" <address>.
    a = m['to'].addresses[0]
    return f'"{a.display_name}" <{a.addr_spec}>' if a.display_name else a.addr_spec


def sender(m):
    a = m['from'].addresses[0]
    return f'"{a.display_name}" <{a.addr_spec}>' if a.display_name else a.addr_spec


KEYS = {
    '<': (lambda m: str(m['subject']), False),
    '@': (lambda m: str(m['subject']), True),
    '=': (lambda m: parsedate_to_datetime(m['date']).timestamp(), False),
    'A': (lambda m: parsedate_to_datetime(m['date']).timestamp(), True),
    '>': (sender, False),
    'B': (sender, True),
    '?': (first_to, False),
    'Z': (first_to, True),  # any other mode
}

msgs = {p.stem: BytesParser(policy=policy.default).parsebytes(p.read_bytes())
        for p in sorted(Path(sys.argv[1]).glob('*.eml'))}
for mode, (key, reverse) in KEYS.items():
    names = sorted(msgs, key=lambda n: key(msgs[n]), reverse=reverse)
    print(mode + '\t' + ' '.join(names))
