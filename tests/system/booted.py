"""A package offered to a booted container of a release: installed offline
with dpkg (the root holds what its Depends names, or dpkg refuses it), or
tested there by autopkgtest (dep8.py) against the real systemd and Apache."""

import contextlib
import os
import time

import texts
from container import Container
from guard import E2E, HERE, TESTS, log

# Where the container sees the directories of the packages (each a binary
# package and the source package whose DEP-8 tests autopkgtest runs), the
# directory autopkgtest writes its results into, and the tests that run
# beside autopkgtest's (launcher.py, with the end-to-end helpers).
INSIDE = "/srv/quorvane-tests"
PACKAGES_DIR = f"{INSIDE}/deb"
RESULTS_DIR = f"{INSIDE}/autopkgtest"


@contextlib.contextmanager
def booted(release, root, debs, scratch, figures):
    """The container of `root`, which sees the directory of each of `debs`
    (see inside()) and a new empty directory scratch/autopkgtest-RELEASE for
    autopkgtest's results; adds its boot and power-off times to `figures`."""
    results = os.path.join(scratch, f"autopkgtest-{release}")
    os.mkdir(results)
    package_dirs = {os.path.dirname(deb): f"{PACKAGES_DIR}/{number}" for number, deb in enumerate(debs)}
    binds = [(outside, inside, False) for outside, inside in package_dirs.items()]
    binds += [(results, RESULTS_DIR, True),
              (E2E, f"{INSIDE}/e2e", False), (HERE, f"{INSIDE}/system", False),
              (os.path.join(TESTS, "texts.json"), f"{INSIDE}/texts.json", False)]
    started = time.monotonic()
    with Container(root, binds, scratch) as container:
        container.results = results
        container.package_dirs = package_dirs
        figures.append(f"boot {time.monotonic() - started:.1f} s")
        log(f"{release}: booted in {time.monotonic() - started:.1f} s")
        yield container
        started = time.monotonic()
    figures.append(f"power-off {time.monotonic() - started:.1f} s")


def inside(container, path):
    """Where the container of booted() sees `path`, a file of one of the packages' directories."""
    return f"{container.package_dirs[os.path.dirname(path)]}/{os.path.basename(path)}"


def offer(container, deb):
    """dpkg -i of `deb`, offline; returns dpkg's exit status and words, and the package's state after."""
    status, words = container.run("dpkg", "-i", inside(container, deb))
    state = container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "quorvane")[1].strip()
    return status, words, state


def run_launcher(release, container, figures):
    """Runs launcher.py inside: the administrator's launcher of the installed
    package, authorised and refused, on X and in Wayland sessions."""
    run_inside(release, container, figures, "launcher", "the administrator's launcher")


def run_dialogs(release, container, figures):
    """Runs dialogs.py inside: the graphical agents' password dialogs in
    front of the administrator's launcher, in a logind session on a seat."""
    run_inside(release, container, figures, "dialogs", "the password dialogs", release)


def run_inside(release, container, figures, name, what, *arguments):
    """Runs system/NAME.py inside, against the installed package, built with
    the default publisher's address; adds its time to `figures` as NAME."""
    started = time.monotonic()
    status, _ = container.run("env", f"PYTHONPATH={INSIDE}/e2e:{INSIDE}/system",
                              f"QUORVANE_PUBLISHER_ADDRESS={texts.default_publisher_address()}", "/usr/bin/python3",
                              f"{INSIDE}/system/{name}.py", *arguments, capture=False, timeout=None)
    if status != 0:
        for unit in ("apache2", "polkit", "dbus"):
            journal = container.run("journalctl", "--no-pager", "-n", "40", "-u", unit)[1]
            log(f"{release}: the container's journal for {unit}:\n{journal}")
        raise AssertionError(f"{release}: {what} failed ({status})")
    figures.append(f"{name} {time.monotonic() - started:.1f} s")
