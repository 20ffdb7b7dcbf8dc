#!/usr/bin/env python3
"""The layering check passes on this tree and bites on small trees with one wrong include."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECK = os.path.join(HERE, "check_layers.py")

# A tree that follows every rule; each bad case adds one file to it.
GOOD = {
    "platform/paths.h": "",
    "common/text.h": '#include "platform/paths.h"\n',
    "sql/database.h": '#include "common/text.h"\n',
    "link/socket.h": '#include "sql/database.h"\n',
    "server/transport/serial.h": '#include "link/socket.h"\n',
    "server/sql/statements.h": '#include "common/text.h"\n',
    "server/device/cash_reg.h": '#include "server/transport/serial.h"\n#include "server/sql/statements.h"\n',
    "server/devkit/codec.h": '#include "server/device/cash_reg.h"\n',
    "server/control/factory.h": '#include "server/devkit/codec.h"\n',
    "server/exchange/dbf.h": '#include "server/control/factory.h"\n',
    "server/service/host.cpp": '#include "server/exchange/dbf.h"\n#include <vector>\n',
    "server/registers/fam/fam.h": '#include "server/exchange/dbf.h"\n',
    "server/registers/fam/fam.cpp": '#include "fam.h"\n#include "server/registers/fam/fam.h"\n',
    "manager/data/rowset.h": '#include "link/socket.h"\n',
    "manager/shell/grid.h": '#include "manager/data/rowset.h"\n',
    "manager/app/frame.h": '#include "manager/shell/grid.h"\n',
    "manager/pages/goods.h": '#include "manager/app/frame.h"\n',
    "manager/main/main.cpp": '#include "manager/pages/goods.h"\n',
    "automation/ravlen.cpp": '#include "link/socket.h"\n#include "oravlen.h"\n',
    "automation/include/oravlen.h": "",
}

BAD = [
    ("common/upward.cpp", '#include "sql/database.h"\n', "higher layer"),
    ("platform/upward.cpp", '#include <common/text.h>\n', "higher layer"),
    ("manager/data/srv.cpp", '#include "server/sql/statements.h"\n', "must not include"),
    ("automation/srv.cpp", '#include "server/device/cash_reg.h"\n', "must not include"),
    ("server/control/mgr.cpp", '#include "manager/data/rowset.h"\n', "must not include"),
    ("server/device/up.cpp", '#include "server/control/factory.h"\n', "higher layer"),
    ("server/transport/peer.cpp", '#include "server/sql/statements.h"\n', "independent"),
    ("server/service/fam.cpp", '#include "server/registers/fam/fam.h"\n', "outside"),
    ("server/registers/fam/svc.cpp", '#include "server/service/host.cpp"\n', "service"),
    ("server/peripherals/other/o.cpp", '#include "server/registers/fam/fam.h"\n', "outside"),
    ("manager/shell/up.cpp", '#include "../app/frame.h"\n', "higher layer"),
    ("manager/pages/eq.cpp", '#include "manager/equipment/x.h"\n', "does not exist"),
    ("server/newarea/x.cpp", "", "no layer"),
    ("server/loose.cpp", "", "outside any area"),
]


def make_tree(base, files):
    for rel, text in files.items():
        path = os.path.join(base, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class Layering(unittest.TestCase):
    def test_this_tree_follows_the_layers(self):
        r = run_check(ROOT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_good_tree_passes(self):
        with tempfile.TemporaryDirectory() as d:
            make_tree(d, GOOD)
            r = run_check(d)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("0 violations", r.stdout)

    def test_one_wrong_include_fails(self):
        for rel, text, why in BAD:
            with self.subTest(file=rel), tempfile.TemporaryDirectory() as d:
                make_tree(d, GOOD)
                make_tree(d, {rel: text})
                r = run_check(d)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(rel, r.stdout)
                self.assertIn(why, r.stdout)
                self.assertIn("1 violations", r.stdout)

    def test_an_empty_tree_does_not_pass(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertNotEqual(run_check(d).returncode, 0)


if __name__ == "__main__":
    unittest.main()
