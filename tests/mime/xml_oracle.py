#!/usr/bin/python3
"""Reads the XML form of e-mails with ElementTree and compares it with what the e-mail held, as
the MIME tests wrote it: for every NAME.xml of the folder, NAME.parts holds one block per part
(depth first) of "field=" lines (name, 0x01, the decoded value, hex-encoded; for an address field
the addresses the e-mail reads from it, each name 0x02 address, joined by 0x03) and one "body=" line
(transfer encoding, 0x01, "raw" or "base64" as the XML form was to write it, 0x01, bytes).
Prints one line per difference, then "checked N"."""
import base64
import email.header
import quopri
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

ADDRESS_FIELDS = {'from', 'sender', 'reply-to', 'return-path', 'svx-bounce-address'}
ADDRESS_LISTS = {'to', 'cc', 'bcc', 'x-rcpt-to'}


def decoded(text):
    text = text.replace('\r', '').replace('\n', '')
    return str(email.header.make_header(email.header.decode_header(text)))


def parts(message):
    yield message
    body = message.find('body')
    for sub in body.findall('subpart'):
        yield from parts(sub.find('mime_message'))


def xml_addresses(element):
    return [(a.findtext('name') or '', a.findtext('addr') or '') for a in element.findall('address')]


def expected_addresses(value):
    return [tuple(a.split('\x02')) for a in value.split('\x03')] if value else []


def read_blocks(path):
    blocks = []
    for line in path.read_text().splitlines():
        if line == 'part':
            blocks.append({'fields': [], 'body': None})
            continue
        key, _, value = line.partition('=')
        data = bytes.fromhex(value)
        if key == 'field':
            name, _, text = data.decode('utf-8', 'replace').partition('\x01')
            blocks[-1]['fields'].append((name.lower(), text))
        else:
            encoding, form, body = data.split(b'\x01', 2)
            blocks[-1]['body'] = (encoding.decode().lower(), form.decode(), body)
    return blocks


def body_bytes(encoding, form, text):
    if encoding == 'base64' or form == 'base64':
        return base64.b64decode(''.join(text.split()))
    if encoding == 'quoted-printable':
        return quopri.decodestring(text.encode('latin-1'))
    return text.encode('utf-8')


def check(name, root, blocks, report):
    if root.tag != 'mime_message':
        report(f'{name}: root {root.tag}')
    found = list(parts(root))
    if len(found) != len(blocks):
        report(f'{name}: {len(found)} parts != {len(blocks)}')
        return
    for n, (part, block) in enumerate(zip(found, blocks)):
        header = part.find('header')
        elements = list(header)
        # The Bcc list of the root follows the fields.
        if len(elements) == len(block['fields']) + 1 and elements[-1].tag == 'bcc':
            elements.pop()
        if [e.tag for e in elements] != [f for f, _ in block['fields']]:
            report(f'{name} part {n}: fields {[e.tag for e in elements]} != {[f for f, _ in block["fields"]]}')
            continue
        for element, (field, value) in zip(elements, block['fields']):
            if field in ADDRESS_FIELDS or field in ADDRESS_LISTS:
                got = xml_addresses(element)
                want = expected_addresses(value)
                if element.find('description') is not None:
                    got = element.findtext('description')
                    want = value
            elif field in ('content-type', 'content-disposition'):
                got = (element.text or '').strip().lower()
                want = value.split(';')[0].strip().lower()
            else:
                got = decoded(element.text or '')
                want = value
            if got != want:
                report(f'{name} part {n} {field}: {got!r:.200} != {want!r:.200}')
        encoding, form, want = block['body']
        body = part.find('body')
        text = body.text or ''
        if body.find('subpart') is not None and not text.strip():
            text = ''  # the indentation before the first sub-part
        got = body_bytes(encoding, form, text)
        # XML reads every line end as LF; compare the bytes with that in mind.
        if got.replace(b'\r\n', b'\n').replace(b'\r', b'\n') != want.replace(b'\r\n', b'\n').replace(b'\r', b'\n'):
            report(f'{name} part {n} body: {got[:120]!r} != {want[:120]!r}')


def main():
    folder = Path(sys.argv[1])
    files = sorted(folder.glob('*.xml'))
    for xml in files:
        root = ET.parse(xml).getroot()
        check(xml.stem, root, read_blocks(xml.with_suffix('.parts')), print)
    print(f'checked {len(files)}')


if __name__ == '__main__':
    main()
