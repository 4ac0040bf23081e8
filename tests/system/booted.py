"""A package offered to a booted container of a release: installed offline
with dpkg (the root holds what its Depends names, or dpkg refuses it), then
the scenarios of scenarios.py run inside against the real systemd and Apache."""

import contextlib
import os
import time

from container import Container
from guard import E2E, HERE, TESTS, log

# Where the container sees the tests and the package.
INSIDE = "/srv/quorvane-tests"


@contextlib.contextmanager
def booted(release, root, deb, scratch, figures):
    """The container of `root`, which sees the tests and `deb`; adds its boot
    and power-off times to `figures`."""
    binds = [(E2E, f"{INSIDE}/e2e", False), (HERE, f"{INSIDE}/system", False),
             (os.path.dirname(deb), f"{INSIDE}/deb", False),
             (os.path.join(TESTS, "texts.json"), f"{INSIDE}/texts.json", False)]
    started = time.monotonic()
    with Container(root, binds, scratch) as container:
        figures.append(f"boot {time.monotonic() - started:.1f} s")
        log(f"{release}: booted in {time.monotonic() - started:.1f} s")
        yield container
        started = time.monotonic()
    figures.append(f"power-off {time.monotonic() - started:.1f} s")


def offer(container, deb):
    """dpkg -i of `deb`, offline; returns dpkg's exit status and words, and the package's state after."""
    status, words = container.run("dpkg", "-i", f"{INSIDE}/deb/{os.path.basename(deb)}")
    state = container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", "quorvane")[1].strip()
    return status, words, state


def install(release, container, deb):
    status, words, state = offer(container, deb)
    if status != 0 or state != "ii":
        raise AssertionError(f"{release}: dpkg -i of {os.path.basename(deb)} failed ({status}, state {state}):\n"
                             f"{words}")
    listed = container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Package} ${Version}\n", "*qt6*")[1]
    qt = [" ".join(line.split()[1:]) for line in listed.splitlines() if line.startswith("ii ")]
    log(f"{release}: {os.path.basename(deb)} installed offline with dpkg -i; Qt there: {', '.join(qt)}")


def run_scenarios(release, container, figures, *names):
    """Runs scenarios.py (those `names`, or all) inside; its output goes straight to ours."""
    started = time.monotonic()
    status, _ = container.run("/usr/bin/python3", f"{INSIDE}/system/scenarios.py", *names,
                              capture=False, timeout=None)
    if status != 0:
        journal = container.run("journalctl", "--no-pager", "-n", "40", "-u", "apache2", "-u", "polkit")[1]
        log(f"{release}: the container's journal for apache2 and polkit:\n{journal}")
        raise AssertionError(f"{release}: the scenarios failed ({status})")
    figures.append(f"scenarios {time.monotonic() - started:.1f} s")


def run_launcher(release, container, figures):
    """Runs launcher.py inside: the administrator's launcher of the installed
    package, authorised and refused, on X and in Wayland sessions."""
    started = time.monotonic()
    status, _ = container.run("/usr/bin/python3", f"{INSIDE}/system/launcher.py", capture=False, timeout=None)
    if status != 0:
        journal = container.run("journalctl", "--no-pager", "-n", "60", "-u", "apache2", "-u", "polkit")[1]
        log(f"{release}: the container's journal for apache2 and polkit:\n{journal}")
        raise AssertionError(f"{release}: the administrator's launcher failed ({status})")
    figures.append(f"launcher {time.monotonic() - started:.1f} s")
