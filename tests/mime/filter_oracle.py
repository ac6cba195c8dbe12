#!/usr/bin/python3
"""Verdicts of filter expressions over CPython's e-mail corpus, computed from the header values
that Python's email package (policy.default: unfolded, encoded words decoded) reads.

Usage: filter_oracle.py DIR; prints "MESSAGE<TAB>INDEX<TAB>VERDICT<TAB>EXPRESSION" per case. The
expressions' meaning is written out here by hand: comparisons ignore the case of ASCII letters
only, "like" patterns hold '*' alone, "<" and ">" compare texts, "and"/"or" combine left to right,
"not" negates the single term after it.
"""
import sys
from email import policy
from email.parser import BytesParser
from pathlib import Path


def fold(s):
    # The filter folds ASCII letters only; other characters compare by their UTF-8 bytes.
    return bytes(c + 32 if 65 <= c <= 90 else c for c in s.encode())


def like(text, pattern):
    # '*' is any run of characters; matched segment by segment, leftmost first.
    t, parts = fold(text), fold(pattern).split(b'*')
    if len(parts) == 1:
        return t == parts[0]
    if not t.startswith(parts[0]):
        return False
    pos = len(parts[0])
    for seg in parts[1:-1]:
        at = t.find(seg, pos)
        if at < 0:
            return False
        pos = at + len(seg)
    return len(t) - pos >= len(parts[-1]) and t.endswith(parts[-1])


def truthy(value):
    # A lone term: not empty, and not an integer 0 at its start (as "%d" reads it).
    if value == '':
        return False
    s = value.lstrip(' \t\n\v\f\r')
    if s[:1] in '+-' and s[:1] != '':
        s = s[1:]
    digits = len(s) - len(s.lstrip('0123456789'))
    return digits == 0 or int(s[:digits]) != 0


CASES = [
    ('subject', lambda h: truthy(h('subject'))),
    ('subject like "*the*"', lambda h: like(h('subject'), '*the*')),
    ('subject like "re:*"', lambda h: like(h('subject'), 're:*')),
    ('from contains "@python.org"', lambda h: fold('@python.org') in fold(h('from'))),
    ('content-type like "multipart/*"', lambda h: like(h('content-type'), 'multipart/*')),
    ('(content-type like "*mixed*" or content-type like "*alternative*") and mime-version = "1.0"',
     lambda h: (like(h('content-type'), '*mixed*') or like(h('content-type'), '*alternative*'))
     and fold(h('mime-version')) == fold('1.0')),
    ('to contains "python.org" or cc contains "python.org"',
     lambda h: fold('python.org') in fold(h('to')) or fold('python.org') in fold(h('cc'))),
    ('x-mailer', lambda h: truthy(h('x-mailer'))),
    ('not (mime-version = "1.0")', lambda h: fold(h('mime-version')) != fold('1.0')),
    ('subject < "m"', lambda h: fold(h('subject')) < fold('m')),
    ('subject >= "m" && from <> ""', lambda h: fold(h('subject')) >= fold('m') and h('from') != ''),
    ('x-foobar-spoink = "defrobnit" || content-transfer-encoding = "base64"',
     lambda h: fold(h('x-foobar-spoink')) == fold('defrobnit')
     or fold(h('content-transfer-encoding')) == fold('base64')),
    # "not" takes the one term after it: the comparison that follows is left over.
    ('! content-type contains "charset"', lambda h: not truthy(h('content-type'))),
]


def main():
    folder = Path(sys.argv[1])
    for path in sorted(folder.glob('msg_*.txt')):
        msg = BytesParser(policy=policy.default).parsebytes(path.read_bytes())

        def header(name, msg=msg):
            value = msg.get(name)
            return '' if value is None else str(value)

        for index, (text, verdict) in enumerate(CASES):
            try:
                result = verdict(header)
            except Exception as e:  # a header Python cannot read is no evidence
                print(f'# {path.stem} {index}: {e}', file=sys.stderr)
                continue
            print(f'{path.stem}\t{index}\t{int(result)}\t{text}')


main()
