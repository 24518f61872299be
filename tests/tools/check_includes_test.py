"""The include-edge check itself: a copy of src/ passes as it is and fails once a wrong-way
include, an edge an `only` line leaves out, a testing/ include in a library source or an unnamed
directory is planted in it."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-includes"


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.src = pathlib.Path(self.tmp.name) / "src"
        shutil.copytree(ROOT / "src", self.src, ignore=shutil.ignore_patterns("*.o"))

    def tearDown(self):
        self.tmp.cleanup()

    def run_check(self):
        return subprocess.run([sys.executable, str(CHECK), str(self.src)], capture_output=True,
                              text=True, timeout=60)

    def plant(self, rel, line):
        path = self.src / rel
        path.write_text(line + "\n" + path.read_text())

    def test_the_tree_as_it_is_passes(self):
        done = self.run_check()
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_planted_edges_fail(self):
        cases = [
            ("base/strings.cc", '#include "server/server.h"', "base -> server (not allowed)"),
            ("store/store.cc", '#include "http/request.h"', "store -> http (not allowed)"),
            ("http/router.h", '#include "module/routes.h"', "http -> module (not allowed)"),
            # Below module/ in the layers, but module/ knows no subsystem's records.
            ("module/events.cc", '#include "store/cron.h"', "module -> store (not allowed)"),
            ("store/store.cc", '#include "testing/fake_clock.h"',
             "store -> testing (only tests may include testing/)"),
            ("store/store.h", '#include "testing/fake_clock.h"',
             "store -> testing (only tests may include testing/)"),
        ]
        for rel, line, want in cases:
            with self.subTest(rel=rel, line=line):
                original = (self.src / rel).read_text()
                self.plant(rel, line)
                done = self.run_check()
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"src/{rel}:1: {want}", done.stderr)
                (self.src / rel).write_text(original)

    def test_allowed_edges_pass(self):
        self.plant("server/server.cc", '#include "store/store.h"')  # downward
        self.plant("store/store_test.cc", '#include "testing/temp_dir.h"')  # a test
        self.plant("store/store_fixture.h", '#include "testing/temp_dir.h"')  # a shared fixture
        done = self.run_check()
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_test_only_headers_are_known_by_what_they_include(self):
        # A header of any name that includes testing/ is a fixture: tests may include it.
        (self.src / "store" / "seeded.h").write_text('#include "testing/temp_dir.h"\n')
        (self.src / "store" / "seeded_more.h").write_text('#include "store/seeded.h"\n')
        self.plant("store/store_test.cc", '#include "store/seeded_more.h"')
        done = self.run_check()
        self.assertEqual(done.returncode, 0, done.stderr)
        # A library source that reaches it, even through another header, brings testing/ in.
        self.plant("store/users.cc", '#include "store/seeded_more.h"')
        done = self.run_check()
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("src/store/seeded.h:1: store -> testing (only tests may include testing/), "
                      "and src/store/users.cc, which is no test, includes this header",
                      done.stderr)

    def test_a_directory_outside_the_graph_fails(self):
        (self.src / "newpart").mkdir()
        (self.src / "newpart" / "a.cc").write_text('#include "base/log.h"\n')
        done = self.run_check()
        self.assertEqual(done.returncode, 1)
        self.assertIn("src/newpart/: a directory the graph does not name", done.stderr)


if __name__ == "__main__":
    unittest.main()
