#!/usr/bin/python3
"""Compares what the MIME tests loaded with what Python's email package (policy.default) reads
from the same messages. For every NAME.PATH.dump in the folder (one "key=hex" line per value:
tree, subject, from, to, and typeN, bodyN, filenameN per leaf in depth-first order), the original
message is NAME.eml in the same folder. Prints "PATH NAME ASPECT: detail" per difference, then
"checked N"."""
import email.utils
import sys
from email import policy
from email.parser import BytesParser
from pathlib import Path


def is_leaf(part):
    # An embedded message (or delivery report) is one body for the loader; Python opens it.
    return not part.is_multipart() or part.get_content_maintype() == 'message'


def tree(part):
    if is_leaf(part):
        return part.get_content_type()
    return part.get_content_type() + '[' + ','.join(tree(p) for p in part.iter_parts()) + ']'


def leaves(part):
    if is_leaf(part):
        yield part
        return
    for p in part.iter_parts():
        yield from leaves(p)


def lines(text):
    return text.replace('\r\n', '\n').replace('\r', '\n')


def parse(data):
    return BytesParser(policy=policy.default).parsebytes(data)


def embedded_view(data):
    msg = parse(data)
    return tree(msg), str(msg.get('subject', ''))


def body_view(leaf):
    """The decoded body as the loader should hold it: text as UTF-8 with LF line ends, other
    bytes as they are, an embedded message as its tree and subject."""
    if leaf.get_content_type() == 'message/rfc822':
        inner = leaf.get_payload(0)
        return ('message', (tree(inner), str(inner.get('subject', ''))))
    if leaf.get_content_maintype() == 'message':
        return ('opaque', None)
    if leaf.get_content_maintype() == 'multipart':
        # A multipart whose parts were not found: its text as it stands.
        return ('text', lines(str(leaf.get_payload())))
    if leaf.get_content_maintype() == 'text':
        payload = leaf.get_payload(decode=True) or b''
        charset = leaf.get_content_charset() or 'us-ascii'
        try:
            text = payload.decode(charset)
        except (LookupError, UnicodeDecodeError):
            text = payload.decode('latin-1')
        return ('text', lines(text))
    return ('bytes', leaf.get_payload(decode=True) or b'')


def raw_bytes(leaf):
    # Bytes not protected by Base64 or quoted-printable are read with CR LF line ends (the
    # corpus files are stored with LF).
    return leaf.get('content-transfer-encoding', '').strip().lower() not in ('base64', 'quoted-printable')


def our_body_view(kind, data):
    if kind == 'message':
        return ('message', embedded_view(data))
    if kind == 'opaque':
        return ('opaque', None)
    if kind == 'text':
        return ('text', lines(data.decode('utf-8', 'replace')))
    return ('bytes', data)


def addresses(msg, field):
    return sorted(email.utils.getaddresses([str(v) for v in msg.get_all(field, [])]))


def our_addresses(value):
    if not value:
        return []
    return sorted(tuple(e.split('\x01')) for e in value.decode().split('\x02'))


def first_difference(a, b):
    if a[0] != b[0] or not isinstance(a[1], (str, bytes)):
        return f'{a!r:.200} != {b!r:.200}'
    a, b = a[1], b[1]
    n = 0
    while n < min(len(a), len(b)) and a[n] == b[n]:
        n += 1
    return f'at {n} of {len(a)}/{len(b)}: {a[max(0, n - 40):n + 60]!r} != {b[max(0, n - 40):n + 60]!r}'


def compare(path, name, msg, ours, report):
    def get(key):
        return ours.get(key, b'')

    if tree(msg) != get('tree').decode():
        report('tree', f'{get("tree").decode()} != {tree(msg)}')
    subject = str(msg.get('subject', ''))
    if get('subject').decode('utf-8', 'replace') != subject:
        report('subject', f'{get("subject")!r} != {subject!r}')
    for field in ('from', 'to'):
        if our_addresses(get(field)) != addresses(msg, field):
            report(field, f'{our_addresses(get(field))!r} != {addresses(msg, field)!r}')
    theirs = list(leaves(msg))
    for i, leaf in enumerate(theirs):
        if f'type{i}' not in ours:
            break
        kind, view = body_view(leaf)
        if get(f'type{i}').decode() == leaf.get_content_type():
            ours_view = our_body_view(kind, get(f'body{i}'))
            if kind == 'bytes' and raw_bytes(leaf):
                ours_view, view = ours_view[1].replace(b'\r\n', b'\n'), view.replace(b'\r\n', b'\n')
            else:
                view = (kind, view)
            if ours_view != view:
                report(f'body{i}', first_difference(ours_view, view))
        filename = leaf.get_filename() or ''
        if get(f'filename{i}').decode('utf-8', 'replace') != filename:
            report(f'filename{i}', f'{get(f"filename{i}")!r} != {filename!r}')


def main():
    folder = Path(sys.argv[1])
    dumps = sorted(folder.glob('*.dump'))
    for dump in dumps:
        name, path = dump.stem.rsplit('.', 1)
        ours = {}
        for line in dump.read_text().splitlines():
            key, _, value = line.partition('=')
            ours[key] = bytes.fromhex(value)
        msg = parse((folder / (name + '.eml')).read_bytes())
        compare(path, name, msg, ours, lambda aspect, text, p=path, n=name: print(f'{p} {n} {aspect}: {text}'))
    print(f'checked {len(dumps)}')


if __name__ == '__main__':
    main()
