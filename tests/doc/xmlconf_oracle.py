#!/usr/bin/python3
"""Oracle for the W3C XML conformance suite.

  xmlconf_oracle.py list XMLCONF_DIR
      one line per test of the catalogue: TYPE <TAB> ENTITIES <TAB> absolute path
  xmlconf_oracle.py compare XMLCONF_DIR OUT_DIR
      for every file OUT_DIR/N.tree (N = line number of the list), when test N is a valid document
      without DTD-dependent content, compares the element tree written by the C++ side with the
      tree that xml.etree.ElementTree builds. Prints "EQUAL n", "EXCLUDED reason n" and
      "DIFF path: detail" lines.

The C++ side writes each element in document order as depth, tag, attributes and content,
separated by \\x1f, records ended by \\x1e; attributes are name \\x1d value pairs separated by \\x1c.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET
import xml.parsers.expat

WS = ' \t\r\n'


def catalogue(root):
    main = open(os.path.join(root, 'xmlconf.xml'), encoding='utf-8').read()
    tests = []
    for sub in re.findall(r'<!ENTITY\s+\S+\s+SYSTEM\s+"([^"]+)"', main):
        path = os.path.join(root, sub)
        # James Clark's xmltest may be passed on only inside its own archive, so the vendored suite
        # (tests/vectors/xmlconf) leaves it out; a full copy of the suite elsewhere still has it.
        if sub.startswith('xmltest/') and not os.path.exists(path):
            continue
        # A sub-catalogue is an external entity: a list of elements without one root.
        body = re.sub(rb'^\s*<\?xml[^>]*\?>', b'', open(path, 'rb').read())
        tree = ET.ElementTree(ET.fromstring(b'<R>' + body + b'</R>'))

        def walk(elem, base):
            base = os.path.join(base, elem.get('{http://www.w3.org/XML/1998/namespace}base', ''))
            if elem.tag == 'TEST':
                tests.append((elem.get('TYPE'), elem.get('ENTITIES', 'none'),
                              os.path.normpath(os.path.join(base, elem.get('URI')))))
            for child in elem:
                walk(child, base)

        walk(tree.getroot(), os.path.dirname(path))
    return tests


def expand_char_refs(s):
    def one(m):
        ref = m.group(1)
        return chr(int(ref[1:], 16) if ref[0] in 'xX' else int(ref))
    return re.sub(r'&#([xX][0-9a-fA-F]+|[0-9]+);', one, s)


def python_records(data):
    """The tree as ElementTree builds it, reduced to what the SDK's tree keeps."""
    builder = ET.TreeBuilder(insert_comments=True, insert_pis=True)
    p = xml.parsers.expat.ParserCreate()  # no namespace processing: tags stay as written
    p.ordered_attributes = False
    p.StartElementHandler = builder.start
    p.EndElementHandler = builder.end
    p.CharacterDataHandler = builder.data
    p.CommentHandler = builder.comment
    p.ProcessingInstructionHandler = builder.pi
    p.Parse(data, True)
    records = []

    def walk(e, depth):
        # Text runs are split by children, comments and instructions; each run is trimmed and
        # the non-empty ones are joined by one space.
        runs = [e.text] + [c.tail for c in e]
        text = ' '.join(r.strip(WS) for r in runs if r and r.strip(WS))
        attrs = sorted((k, ' '.join(re.split('[\t\r\n]', v))) for k, v in e.attrib.items())
        records.append((depth, e.tag, attrs, text))
        for c in e:
            if isinstance(c.tag, str):
                walk(c, depth + 1)

    walk(builder.close(), 0)
    return records


def our_records(raw):
    records = []
    for rec in raw.split(b'\x1e')[:-1]:
        depth, tag, attrs, text = rec.decode('utf-8').split('\x1f')
        pairs = []
        for a in attrs.split('\x1c') if attrs else []:
            k, v = a.split('\x1d')
            # Attribute values are stored decoded; the parser normalises white space in them.
            v = expand_char_refs(v)
            pairs.append((k, ' '.join(re.split('[\t\r\n]', v))))
        # Content is held as it stood in the source: numeric references stay unexpanded and
        # line ends are not normalised; the oracle's parser does both.
        # Trimming saw the references, not the characters they stand for, so the expanded text
        # is trimmed again.
        text = expand_char_refs(text.replace('\r\n', '\n').replace('\r', '\n')).strip(WS)
        records.append((int(depth), tag, sorted(pairs), text))
    return records


def excluded(data, entities):
    if entities != 'none':
        return 'external entities'
    if b'<!ENTITY' in data or b'<!ATTLIST' in data:
        return 'DTD-dependent content (entities or attribute defaults the tree does not apply)'
    if b'<![CDATA[' in data:
        return 'CDATA (text after a section is dropped and sections join their neighbours unspaced)'
    return None


def compare(root, out):
    tests = catalogue(root)
    for n, (kind, entities, path) in enumerate(tests):
        tree_file = os.path.join(out, '%d.tree' % n)
        if kind != 'valid' or not os.path.exists(tree_file):
            continue
        data = open(path, 'rb').read()
        reason = excluded(data, entities)
        if reason:
            print('EXCLUDED', reason.split(' ')[0], n)
            continue
        try:
            want = python_records(data)
        except xml.parsers.expat.ExpatError:
            print('EXCLUDED oracle-refuses', n)  # XML 1.1 documents, which expat does not read
            continue
        got = our_records(open(tree_file, 'rb').read())
        if got == want:
            print('EQUAL', n)
            continue
        for g, w in zip(got + [None] * len(want), want + [None] * len(got)):
            if g != w:
                print('DIFF %s: ours %r python %r' % (path, g, w))
                break


if __name__ == '__main__':
    if sys.argv[1] == 'list':
        for t in catalogue(sys.argv[2]):
            print('\t'.join(t))
    else:
        compare(sys.argv[2], sys.argv[3])
