"""What every system test does around its work: it says why it cannot run
here and skips (exit 77), keeps to a time budget, ends cleanly on a signal,
works in a scratch directory of its own and leaves no process behind.

Standard library and the process helpers of tests/e2e only; run with Debian's /usr/bin/python3."""

import contextlib
import ctypes
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
E2E = os.path.join(TESTS, "e2e")
import processes  # noqa: E402
import requirements  # noqa: E402

SKIP = 77
# The Debian releases the package is proved on, by the names the tests and
# their labels use, with the suite each is in the archive, oldest first:
# the two stable releases, testing (the next release, Debian 14) and
# unstable, where a Debian package is uploaded and from which it migrates
# to testing.
SUITES = {"debian12": "bookworm", "debian13": "trixie", "debian14": "forky", "sid": "sid"}
# The suites in development: their Release files are signed valid for a
# week only, and apt refuses one whose Valid-Until has passed, as it has in
# a copy of the archive that is not refreshed daily. Their roots are made
# without that check; the stable releases' Release files carry no such date.
IN_DEVELOPMENT = {"debian14", "sid"}
# Unstable gets what Debian's own checks of an upload run (the package build
# with its tests, lintian, autopkgtest, piuparts, the arm64 cross-build);
# the desktop sessions of the administrator's launcher and the emulated
# arm64 run are proved on the releases users install, testing included.
UPLOAD_CHECKS_ONLY = {"sid"}
HOST_TOOLS = {"systemd-nspawn": "systemd-container", "mmdebstrap": "mmdebstrap", "nsenter": "util-linux",
              "unshare": "util-linux", "dpkg-deb": "dpkg"}


def log(text):
    print(text, flush=True)


def chosen_releases():
    """QUORVANE_TEST_RELEASES (names separated by spaces or commas) picks
    releases; by default every one is tested."""
    chosen = os.environ.get("QUORVANE_TEST_RELEASES", "").replace(",", " ").split()
    unknown = [name for name in chosen if name not in SUITES]
    if unknown:
        sys.exit(f"QUORVANE_TEST_RELEASES names {' '.join(unknown)}; known: {' '.join(SUITES)}")
    return chosen or list(SUITES)


def chroot_evidence():
    """What shows that this process runs inside a chroot, or None. As
    systemd-detect-virt --chroot does for process 1, the root directory of
    each ancestor is compared with / by device and inode (one whose root
    cannot be read, as process 1's on some machines, is passed over); and a
    chroot into a plain directory has no mount at / at all."""
    here = os.stat("/")
    pid = os.getppid()
    while pid > 0:
        try:
            there = os.stat(f"/proc/{pid}/root")
        except OSError:
            there = None
        if there and (there.st_dev, there.st_ino) != (here.st_dev, here.st_ino):
            return f"/ is not the root directory of process {pid} ({processes.process_name(pid)})"
        pid = processes.parent_of(pid) or 0
    try:
        with open("/proc/self/mountinfo") as f:
            mount_points = [line.split()[4] for line in f]
    except OSError:
        return "/proc is not mounted"
    if "/" not in mount_points:
        return "/ is not a mount point"
    return None


def why_this_cannot_run():
    if os.geteuid() != 0:
        return "needs root: it makes Debian roots with mmdebstrap and boots them with systemd-nspawn"
    chroot = chroot_evidence()
    if chroot:
        return f"runs inside a chroot ({chroot}): mmdebstrap and systemd-nspawn need namespaces of their own"
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--uts",
                            "--ipc", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot make namespaces here (unshare said: {probe.stderr.strip()})"
    requirements.require_tools(HOST_TOOLS)  # missing, they fail the test: make test installs them
    return None


def on_parent_death(sig):
    """For Popen's preexec_fn: the child gets `sig` when this script ends, however it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    return lambda: libc.prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0)


def owner_alive(path):
    """Whether the process whose pid ends the name `path` (…-PID) still
    runs; a name that ends otherwise is not ours to judge."""
    pid = path.rsplit("-", 1)[1]
    return not pid.isdigit() or processes.is_running(int(pid))


ENDING = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


def stop_interrupting():
    """The first signal or the budget's end starts the cleaning up; nothing cuts that short."""
    signal.alarm(0)
    for sig in ENDING:
        signal.signal(sig, signal.SIG_IGN)


@contextlib.contextmanager
def uninterrupted():
    """Holds back the signals that end a test, and the budget's end, while
    a cleaning up runs: they arrive when it is done. Start no process in it:
    it would be born with them blocked."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {*ENDING, signal.SIGALRM})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


class OutOfBudget(BaseException):
    """The budget's end. Not a TimeoutError: that is an OSError, which the
    many `except OSError` around /proc and the cgroups would swallow."""


def on_signal(sig, frame):
    stop_interrupting()
    raise KeyboardInterrupt(f"ended by signal {signal.Signals(sig).name}")


@contextlib.contextmanager
def session(budget):
    """Yields a scratch directory; SIGTERM, SIGHUP, SIGINT and the end of
    `budget` seconds raise, and whatever way the block ends, every process
    below this one is ended and the scratch directory removed."""
    def on_alarm(sig, frame):
        stop_interrupting()
        raise OutOfBudget(f"not done within {budget} s")
    for sig in ENDING:
        signal.signal(sig, on_signal)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(budget)
    processes.become_subreaper()  # orphans of the containers' processes come to us and are ended
    for stale in glob.glob(os.path.join(tempfile.gettempdir(), "quorvane-system-*")):
        if not owner_alive(stale):  # left by a run that was killed
            shutil.rmtree(stale, ignore_errors=True)
    scratch = tempfile.mkdtemp(suffix=f"-{os.getpid()}", prefix="quorvane-system-")
    try:
        yield scratch
    finally:
        stop_interrupting()
        processes.stop_everything_below_us()
        shutil.rmtree(scratch, ignore_errors=True)


def main_for_release(work, release, source_dir, budget):
    """main() for a test of one Debian release: an unknown release is an
    error, one that QUORVANE_TEST_RELEASES leaves out a skip."""
    if release not in SUITES:
        sys.exit(f"unknown release {release}; known: {' '.join(SUITES)}")
    if release not in chosen_releases():
        log(f"SKIPPED: QUORVANE_TEST_RELEASES leaves {release} out")
        return SKIP
    return main(work, release, source_dir, budget=int(budget))


def main(work, *args, budget):
    """Runs work(scratch, *args) in a session, or skips; returns the exit status."""
    reason = why_this_cannot_run()
    if reason:
        log(f"SKIPPED: {reason}")
        return SKIP
    with session(budget) as scratch:
        return work(scratch, *args)
