#!/usr/bin/python3
"""Reads every NAME.eml of a folder with Python's email package and compares what it finds with
NAME.expect, written by the MIME tests: one "key=hex" line per expectation (UTF-8 text or raw
bytes). Prints one line per mismatch and ends with "checked N"."""
import email.utils
import re
import sys
from email import policy
from email.parser import BytesParser
from pathlib import Path

META = re.compile(r'<meta[^>]*>', re.IGNORECASE)


def tree(part):
    if part.is_multipart():
        return part.get_content_type() + '[' + ','.join(tree(p) for p in part.iter_parts()) + ']'
    return part.get_content_type()


def leaves(part):
    if part.is_multipart():
        for p in part.iter_parts():
            yield from leaves(p)
    else:
        yield part


def text_of(s, content_type):
    s = s.replace('\r\n', '\n')
    return META.sub('', s) if content_type == 'text/html' else s


def check(eml, expect, report):
    msg = BytesParser(policy=policy.default).parse(eml.open('rb'))
    for p in msg.walk():
        if p.defects:
            report(f'defects in {p.get_content_type()}: {p.defects}')
    want = {}
    for line in expect.read_text().splitlines():
        key, _, value = line.partition('=')
        want[key] = bytes.fromhex(value)
    if 'subject' in want and str(msg['subject']) != want['subject'].decode():
        report(f'subject {str(msg["subject"])!r} != {want["subject"].decode()!r}')
    for field in ('from', 'to', 'cc'):
        if field not in want:
            continue
        got = email.utils.getaddresses([str(v) for v in msg.get_all(field, [])])
        expected = [tuple(e.split('\x01')) for e in want[field].decode().split('\x02')] if want[field] else []
        if got != expected:
            report(f'{field} {got!r} != {expected!r}')
    if 'nofield' in want and want['nofield'].decode() in msg:
        report(f'field {want["nofield"].decode()} present')
    if 'tree' in want and tree(msg) != want['tree'].decode():
        report(f'tree {tree(msg)} != {want["tree"].decode()}')
    for i, leaf in enumerate(leaves(msg)):
        if f'payload{i}' in want:
            # An attachment is compared byte for byte; a body as the text it decodes to.
            content = leaf.get_payload(decode=True) if leaf.get_filename() else leaf.get_content()
            if isinstance(content, str):
                got, expected = text_of(content, leaf.get_content_type()), text_of(want[f'payload{i}'].decode(), leaf.get_content_type())
            else:
                got, expected = content, want[f'payload{i}']
            if got != expected:
                report(f'payload {i} ({leaf.get_content_type()}) {got[:200]!r} != {expected[:200]!r}')
        if f'filename{i}' in want and leaf.get_filename() != want[f'filename{i}'].decode():
            report(f'filename {i} {leaf.get_filename()!r} != {want[f"filename{i}"].decode()!r}')


def main():
    folder = Path(sys.argv[1])
    cases = sorted(folder.glob('*.eml'))
    for eml in cases:
        check(eml, eml.with_suffix('.expect'), lambda text, name=eml.stem: print(f'{name}: {text}'))
    print(f'checked {len(cases)}')


if __name__ == '__main__':
    main()
