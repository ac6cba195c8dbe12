#!/usr/bin/python3
"""scripts/check-layers on throw-away trees: a clean tree passes, and an upward include (between
layers, and between the sub-folders of a layer drawn in them), a folder without a rank (its own or an
included one, a sub-folder too), a source beside the sub-folders and product code including the tests
or the benchmarks are each named."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'check-layers')


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, '--root', root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_a_downward_include_passes(self):
        self.assertEqual(run({'sdk/mail/a.cpp': '#include "sdk/core/b.h"\n'}), (0, ''))

    def test_downward_includes_between_sub_folders_pass(self):
        files = {
            'sdk/pki/cms/a.cpp': '#include "sdk/pki/ocsp/b.h"\n#include "sdk/pki/x509/c.h"\n'
                                 '#include "sdk/pubkey/d.h"\n',
            'sdk/pki/keyhomes/e.cpp': '#include "sdk/pki/keyhomes/f.h"\n#include "sdk/pki/x509/c.h"\n',
            'sdk/net/g.cpp': '#include "sdk/pki/cms/a.h"\n',
        }
        self.assertEqual(run(files), (0, ''))

    def test_faults_are_named(self):
        cases = [
            ({'sdk/core/a.cpp': '#include "sdk/mail/b.h"\n'}, 'sdk/core/a.cpp:1: core includes sdk/mail/b.h (mail)'),
            ({'sdk/pop3/x.cpp': '#include "sdk/core/b.h"\n'},
             'sdk/pop3/x.cpp: the folder pop3 has no layer rank: add it to RANKS'),
            ({'sdk/mail/a.cpp': '\n#include "sdk/pop3/b.h"\n'},
             'sdk/mail/a.cpp:2: the folder pop3 has no layer rank: add it to RANKS'),
            ({'sdk/core/a.cpp': '#include "tests/common/testsupport.h"\n'},
             'sdk/core/a.cpp:1: product code includes tests/common/testsupport.h'),
            ({'platform/os/a.cpp': '#include "bench/benchcheck.h"\n'},
             'platform/os/a.cpp:1: product code includes bench/benchcheck.h'),
            ({'dispatcher/a.cpp': '#include "tests/x.h"\n'}, 'dispatcher/a.cpp:1: product code includes tests/x.h'),
            ({'sdk/pki/x509/a.cpp': '#include "sdk/pki/cert/b.h"\n'},
             'sdk/pki/x509/a.cpp:1: pki/x509 includes sdk/pki/cert/b.h (pki/cert)'),
            ({'sdk/pki/keyhomes/a.cpp': '#include "sdk/pki/x509/b.h"\n#include "sdk/pki/cert/c.h"\n'},
             'sdk/pki/keyhomes/a.cpp:2: pki/keyhomes includes sdk/pki/cert/c.h (pki/cert)'),
            ({'sdk/pki/ocsp/a.cpp': '#include "sdk/pki/cms/b.h"\n'},
             'sdk/pki/ocsp/a.cpp:1: pki/ocsp includes sdk/pki/cms/b.h (pki/cms)'),
            ({'sdk/pki/x509/a.cpp': '#include "sdk/net/b.h"\n'},
             'sdk/pki/x509/a.cpp:1: pki/x509 includes sdk/net/b.h (net)'),
            ({'sdk/pki/misc/a.cpp': '#include "sdk/core/b.h"\n'},
             'sdk/pki/misc/a.cpp: the folder pki/misc has no layer rank: add it to SUB_RANKS'),
            ({'sdk/pki/a.cpp': '#include "sdk/core/b.h"\n'},
             'sdk/pki/a.cpp: sdk/pki/ has no rank of its own: its sources sit in x509, keyhomes, cert, ocsp,'),
            ({'sdk/pki/cms/a.cpp': '#include "sdk/pki/b.h"\n'},
             'sdk/pki/cms/a.cpp:1: sdk/pki/ has no rank of its own'),
        ]
        for files, expected in cases:
            with self.subTest(expected=expected):
                status, out = run(files)
                self.assertEqual(status, 1)
                self.assertIn(expected, out)


if __name__ == '__main__':
    unittest.main()
