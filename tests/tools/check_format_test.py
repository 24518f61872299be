"""The format check itself: a copy of a source directory, formatted first, passes, and the copy
fails, naming the file, once a line that clang-format would rewrite is planted in it."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-format"


class CheckFormatTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        top = pathlib.Path(self.tmp.name)
        shutil.copy(ROOT / ".clang-format", top / ".clang-format")
        self.src = top / "src"
        shutil.copytree(ROOT / "src" / "base", self.src / "base")
        tool = shutil.which("clang-format") or shutil.which("clang-format-14")
        files = [str(f) for f in sorted(self.src.rglob("*")) if f.suffix in (".h", ".cc")]
        subprocess.run([tool, "--style=file", "-i", *files], check=True, timeout=120)

    def tearDown(self):
        self.tmp.cleanup()

    def run_check(self):
        return subprocess.run([sys.executable, str(CHECK), str(self.src)], capture_output=True,
                              text=True, timeout=120)

    def test_a_formatted_tree_passes(self):
        done = self.run_check()
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_planted_unformatted_line_fails(self):
        cases = [
            ("base/strings.cc", "int  planted_a( int x ){return x;}"),
            ("base/result.h", "#define PLANTED_B   1"),
        ]
        for rel, line in cases:
            with self.subTest(rel=rel):
                path = self.src / rel
                original = path.read_text()
                path.write_text(original + "\n" + line + "\n")
                done = self.run_check()
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(f"{path}: not formatted", done.stderr)
                path.write_text(original)


if __name__ == "__main__":
    unittest.main()
