"""debian/tests/control against what its tests run, without booting
anything: each test's script is there, and each test's Depends name the
packages of every program it starts (the desktop of tests/e2e/sessions.py;
for the scenarios, scenarios.py's TOOLS and, for its ordinary users,
USER_TOOLS). A missing one would otherwise show only where autopkgtest runs
the tests, as root, in a testbed holding just what Depends names.

Run by CTest as: /usr/bin/python3 test_dep8_control.py SOURCE_DIR"""

import os
import re
import stat
import sys
import unittest

sys.dont_write_bytecode = True
import dep8  # noqa: E402
import requirements  # noqa: E402
import scenarios  # noqa: E402

SOURCE_DIR = None


def tests_of(stanza):
    """(name, the command it runs) of each test in a stanza."""
    if "Test-Command" in stanza:
        name = dict(feature.split("=", 1) for feature in stanza.get("Features", "").split()
                    if "=" in feature).get("test-name", "command")
        return [(name, stanza["Test-Command"])]
    names = stanza["Tests"].replace(",", " ").split()
    return [(name, read(os.path.join("debian", "tests", name))) for name in names]


def read(path):
    with open(os.path.join(SOURCE_DIR, path)) as f:
        return f.read()


def needed_by(command):
    """The packages a test's command needs, by what it runs."""
    needed = {"python3"} | set(requirements.TOOLS.values())
    found = re.search(r"^[^#\n]*scenarios\.py\b(.*)$", command, re.MULTILINE)  # not in a comment
    if found:
        plan = scenarios.chosen(found.group(1).split())
        needed |= set(scenarios.TOOLS.values()) | {scenarios.SERVER_PACKAGE}
        if scenarios.needs_users(plan):
            needed |= set(scenarios.USER_TOOLS.values()) | {scenarios.POLKIT_PACKAGE}
    return needed


class Control(unittest.TestCase):

    def setUp(self):
        self.stanzas = dep8.stanzas(SOURCE_DIR)
        self.assertTrue(self.stanzas, "debian/tests/control holds no test")

    def test_every_named_test_has_an_executable_script(self):
        for stanza in self.stanzas:
            for name in stanza.get("Tests", "").replace(",", " ").split():
                with self.subTest(test=name):
                    mode = os.stat(os.path.join(SOURCE_DIR, "debian", "tests", name)).st_mode
                    self.assertTrue(stat.S_ISREG(mode) and mode & stat.S_IXUSR, f"debian/tests/{name}: mode {mode:o}")

    def test_each_test_depends_on_what_it_runs(self):
        for stanza in self.stanzas:
            for name, command in tests_of(stanza):
                with self.subTest(test=name):
                    self.assertIn("@", stanza.get("Depends", "").replace(",", " ").split(), "the package itself")
                    missing = needed_by(command) - dep8.depends(stanza)
                    self.assertFalse(missing, f"{name} runs programs of {sorted(missing)}, not in its Depends")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    SOURCE_DIR = sys.argv.pop()
    unittest.main(verbosity=2)
