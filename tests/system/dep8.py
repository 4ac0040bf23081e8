"""The package's DEP-8 tests (debian/tests/control), run by Debian's own
autopkgtest inside a booted container, as Debian's CI runs them in a
testbed: from the source package (.dsc), against the binary package given
beside it, with the null runner (the container is the testbed).

The container has no network: every package the tests' Depends name is put
into its root when the root is made (test_dependencies), and autopkgtest's
apt then finds them installed. The container is thrown away after the run,
and it is a booted system with systemd as init, so the restrictions
breaks-testbed and isolation-container, which the null runner cannot claim
for an arbitrary host, hold there: autopkgtest is told to run those tests."""

import glob
import os
import re
import time

from booted import RESULTS_DIR, inside
from guard import log

# Met by the container itself (see above).
MET_BY_THE_CONTAINER = ["breaks-testbed", "isolation-container"]
# The tests that do not need root run as an ordinary user, as Debian's CI
# runs them: the null runner knows of no such user, so one is made before
# autopkgtest starts (autopkgtest 5.49 hands its directory to the user
# before it runs any --setup-commands).
ORDINARY_USER = "tester"


def stanzas(source_dir):
    """The stanzas of debian/tests/control, each {field: value}, comments
    left out and continuation lines joined."""
    with open(os.path.join(source_dir, "debian", "tests", "control")) as f:
        text = "".join(line for line in f if not line.startswith("#"))
    found = []
    for paragraph in text.split("\n\n"):
        fields = dict(re.findall(r"^([\w-]+):(.*(?:\n[ \t].*)*)", paragraph, re.MULTILINE))
        if fields:
            found.append({name: " ".join(value.split()) for name, value in fields.items()})
    return found


def depends(stanza):
    """The packages a stanza's Depends names: the first of each set of
    alternatives, without versions and architectures; @ and the other
    placeholders left out."""
    names = set()
    for item in stanza.get("Depends", "").split(","):
        name = re.split(r"[\s(\[:<|]", item.strip(), maxsplit=1)[0]
        if name and not name.startswith("@"):
            names.add(name)
    return names


def test_dependencies(source_dir):
    """What the Depends of all DEP-8 tests name (the package's own Depends are added apart)."""
    return sorted(set().union(*(depends(stanza) for stanza in stanzas(source_dir))))


def run(release, container, deb, figures, *test_names):
    """autopkgtest in `container` (booted.booted's) of the source package
    beside `deb` and of `deb`, all tests or those named; prints its summary
    lines and adds its time to `figures`; fails unless every test passed."""
    dsc = glob.glob(os.path.join(os.path.dirname(deb), "*.dsc"))[0]
    chosen = [f"--test-name={name}" for name in test_names]
    if container.run("getent", "passwd", ORDINARY_USER)[0] != 0:
        status, words = container.run("useradd", "--create-home", ORDINARY_USER)
        if status != 0:
            raise AssertionError(f"{release}: useradd {ORDINARY_USER} failed ({status}): {words}")
    # A directory of its own for each run: autopkgtest wants an empty one.
    out = f"out-{len(os.listdir(container.results))}"
    started = time.monotonic()
    status, _ = container.run("autopkgtest", f"--output-dir={RESULTS_DIR}/{out}",
                              f"--ignore-restrictions={','.join(MET_BY_THE_CONTAINER)}", f"--user={ORDINARY_USER}",
                              *chosen,
                              inside(container, dsc), inside(container, deb), "--", "null",
                              capture=False, timeout=None)
    took = time.monotonic() - started
    figures.append(f"autopkgtest {took:.1f} s")
    log(f"{release}: autopkgtest exit status {status} after {took:.1f} s; its summary:")
    for line in summary(os.path.join(container.results, out)):
        log(f"{release}: {line}")
    if status != 0:
        journal = container.run("journalctl", "--no-pager", "-n", "40", "-u", "apache2", "-u", "polkit")[1]
        log(f"{release}: the container's journal for apache2 and polkit:\n{journal}")
        raise AssertionError(f"{release}: autopkgtest failed ({status})")


def summary(results):
    try:
        with open(os.path.join(results, "summary"), errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return ["(autopkgtest wrote no summary)"]
