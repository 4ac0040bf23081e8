"""The installed Debian package against a real systemd and a real Apache.

Builds the project's .deb, boots a Debian 12 container (systemd-nspawn, its
changes kept in memory) from a root made with mmdebstrap and cached outside
the build tree, installs the .deb there offline with dpkg, and runs
scenarios.py inside: the installed /usr/bin/quorvane on a private X desktop
in the container, clicked as root, as a user with no rights and as a user a
polkit rule lets manage apache2.service.

The cached root holds systemd, Apache, polkit, the X tools and exactly the
packages the .deb's Depends names, so the program's libraries reach it only
through that field: a library missing from Depends makes the test fail.

Usage, as root: /usr/bin/python3 test_real_apache.py CPACK BUILD_DIR
Exits 77 (skipped) when it cannot run here: not root, or no namespaces.
QUORVANE_TEST_CACHE overrides the cache directory."""

import ctypes
import fcntl
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
E2E = os.path.join(TESTS, "e2e")
sys.path.insert(0, E2E)
import harness  # noqa: E402

SKIP = 77
BUDGET = 270  # seconds for everything but the power-off; CTest's TIMEOUT is 300
CACHE = os.environ.get("QUORVANE_TEST_CACHE", "/var/cache/quorvane-tests")
SUITE = "bookworm"
ROOT_MAX_AGE = 7 * 24 * 3600  # older roots are made again, with the archive's updates
# What the container needs besides the program's own Depends.
ROOT_PACKAGES = [
    "systemd", "dbus", "polkitd", "passwd",  # a booted system with users and polkit
    "apache2", "curl", "psmisc",  # the server, a client, killall
    "python3", "xvfb", "openbox", "xdotool", "xclip", "x11-utils", "wmctrl", "imagemagick",  # the desktop
]
# The container's systemd gives up waiting for a process to end after 10 s,
# not 90: when this script is killed, its container powers off on its own
# and may have to wait for processes it cannot reap.
ROOT_SYSTEMD_CONF = "[Manager]\nDefaultTimeoutStopSec=10s\n"
# Where the container sees the tests and the package.
INSIDE = "/srv/quorvane-tests"
INSIDE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8",
              "HOME": "/root", "TERM": "dumb"}
HOST_TOOLS = {"systemd-nspawn": "systemd-container", "mmdebstrap": "mmdebstrap", "nsenter": "util-linux",
              "unshare": "util-linux", "dpkg-deb": "dpkg"}


def log(text):
    print(text, flush=True)


def why_this_cannot_run():
    if os.geteuid() != 0:
        return "needs root: it boots a container with systemd-nspawn"
    probe = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--uts", "--ipc", "--net", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot make namespaces here (unshare said: {probe.stderr.strip()})"
    return None


def on_parent_death(sig):
    """For Popen's preexec_fn: the child gets `sig` when this script ends, however it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    return lambda: libc.prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


# The package.

def build_package(cpack, build_dir, scratch):
    out = os.path.join(scratch, "deb")
    os.mkdir(out)
    done = subprocess.run([cpack, "-G", "DEB", "-B", out], cwd=build_dir, capture_output=True, text=True)
    debs = glob.glob(os.path.join(out, "quorvane_*.deb"))
    if done.returncode != 0 or len(debs) != 1:
        raise AssertionError(f"cpack -G DEB failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    shutil.rmtree(os.path.join(out, "_CPack_Packages"))
    depends = subprocess.run(["dpkg-deb", "-f", debs[0], "Depends"], capture_output=True, text=True,
                             check=True).stdout.strip()
    return debs[0], depends


def package_names(depends):
    """The packages a Depends field names: the first of each set of alternatives, without versions."""
    return [item.split("|")[0].split("(")[0].split(":")[0].strip() for item in depends.split(",") if item.strip()]


# The cached root.

def lock_cache():
    os.makedirs(CACHE, exist_ok=True)
    lock = open(os.path.join(CACHE, "lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def root_for(packages):
    """The path of a complete root with `packages`, made now if there is none
    or only a stale one. Made in a directory of its own and renamed when
    complete, so a half-made root is never used. Returns (path, seconds it
    took to make, or None if cached)."""
    recipe = "\n".join([SUITE, "apt", ROOT_SYSTEMD_CONF] + sorted(set(packages)))
    key = hashlib.sha256(recipe.encode()).hexdigest()[:16]
    final = os.path.join(CACHE, f"debian12-{key}")
    # Under the lock no other run is using a root: drop half-made roots of
    # runs that died, roots of other package lists, and a stale one.
    for path in glob.glob(os.path.join(CACHE, "making-*")):
        if not alive(int(path.rsplit("-", 1)[1])):
            shutil.rmtree(path)
    for path in glob.glob(os.path.join(CACHE, "debian12-*")):
        complete = os.path.join(path, "complete")
        if (path != final or not os.path.exists(complete)
                or time.time() - os.path.getmtime(complete) > ROOT_MAX_AGE):
            shutil.rmtree(path)
    if os.path.exists(final):
        return os.path.join(final, "root"), None

    started = time.monotonic()
    making = os.path.join(CACHE, f"making-{os.getpid()}")
    shutil.rmtree(making, ignore_errors=True)
    os.mkdir(making)
    # In a mount namespace of its own, so that the mounts mmdebstrap makes in
    # the new root vanish with it even if it is killed.
    argv = ["unshare", "--mount", "--propagation", "private", "mmdebstrap", "--variant=apt",
            "--include=" + ",".join(sorted(set(packages))), SUITE, os.path.join(making, "root")]
    # Its own temporary files too go below `making`, removed with it.
    env = dict(os.environ, TMPDIR=os.path.join(making, "tmp"))
    os.mkdir(env["TMPDIR"])
    try:
        with open(os.path.join(making, "mmdebstrap.log"), "w+") as out:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                  env=env, preexec_fn=on_parent_death(signal.SIGKILL), start_new_session=True)
            if done.returncode != 0:
                out.seek(0)
                raise AssertionError(f"mmdebstrap failed ({done.returncode}):\n{out.read()[-4000:]}")
        os.rmdir(env["TMPDIR"])
        conf = os.path.join(making, "root", "etc", "systemd", "system.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "quorvane-test.conf"), "w") as f:
            f.write(ROOT_SYSTEMD_CONF)
        with open(os.path.join(making, "complete"), "w") as f:
            f.write("\n".join(sorted(set(packages))) + "\n")
        # On disk before it gets its final name; this also keeps the
        # write-back of the new root from slowing down the first boot.
        os.sync()
        os.rename(making, final)
    except BaseException:
        harness.stop_everything_below_us()  # apt and dpkg, if mmdebstrap was cut short
        shutil.rmtree(making, ignore_errors=True)
        raise
    return os.path.join(final, "root"), time.monotonic() - started


# The container.

def own_cgroups(name):
    """Makes a cgroup `name` below this process's own in each hierarchy that
    tracks processes (cgroup2, and the legacy name=systemd one if mounted),
    for systemd-nspawn to run in: started in the host's root cgroup with
    --keep-unit, it would put its container in /payload, which a second
    container would share. Returns the directories made."""
    mounts = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            dash = fields.index("-")
            fstype, options = fields[dash + 1], fields[dash + 3].split(",")
            if fields[3] != "/":
                continue
            if fstype == "cgroup2":
                mounts.setdefault("", fields[4])
            elif fstype == "cgroup" and "name=systemd" in options:
                mounts.setdefault("name=systemd", fields[4])
    made = []
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers in mounts:
                parent = os.path.join(mounts.pop(controllers), path.lstrip("/"))
                # Those of runs that were killed before they could remove them.
                for stale in glob.glob(os.path.join(parent, "quorvane-system-*")):
                    if not alive(int(stale.rsplit("-", 1)[1])):
                        remove_cgroups([stale])
                directory = os.path.join(parent, name)
                try:
                    os.mkdir(directory)
                except OSError as error:
                    log(f"cannot make the cgroup {directory} ({error.strerror}); nspawn runs in this one")
                    continue
                made.append(directory)
    return made


def enter_cgroups(directories):
    """For Popen's preexec_fn: moves the child into `directories`."""
    def enter():
        for directory in directories:
            with open(os.path.join(directory, "cgroup.procs"), "w") as f:
                f.write("0\n")
    return enter


def remove_cgroups(directories, timeout=5.0):
    """Removes the cgroups and every cgroup nspawn and the container made
    below them, once the processes that were in them are gone."""
    def remove():
        left = []
        for top in directories:
            for path, _, _ in sorted(os.walk(top), key=lambda entry: -entry[0].count("/")):
                try:
                    os.rmdir(path)
                except FileNotFoundError:
                    pass
                except OSError as error:
                    left.append(f"{path} ({error.strerror})")
        return left
    try:
        harness.wait_until(lambda: not remove(), "the cgroups to be removed", timeout=timeout, seen=remove)
    except AssertionError as error:
        raise AssertionError(f"cgroups left behind: {error}") from None


class Container:
    """A booted systemd-nspawn container over `root`, every change kept in
    memory, no network but loopback; powered off and every process of it
    gone when the `with` block ends."""

    def __init__(self, root, binds, scratch):
        self.root = root
        self.binds = binds
        self.log_path = os.path.join(scratch, "nspawn.log")

    def __enter__(self):
        argv = ["systemd-nspawn", "-D", self.root, "--register=no", "--keep-unit", "--private-network",
                "--volatile=overlay", "--console=passive", "-b"]
        argv += [f"--bind-ro={outside}:{inside}" for outside, inside in self.binds]
        self.log = open(self.log_path, "wb")
        self.nspawn = None
        self.cgroups = []
        try:
            self.cgroups = own_cgroups(f"quorvane-system-{os.getpid()}")
            set_up = [on_parent_death(signal.SIGTERM), enter_cgroups(self.cgroups)]
            # In a session of its own, like every command below: a Ctrl+C
            # reaches only this script, which then powers the container off.
            self.nspawn = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                           preexec_fn=lambda: [step() for step in set_up], start_new_session=True)
            self.pid = harness.wait_until(self._init_pid, "the container's systemd to start", timeout=30)
            harness.wait_until(lambda: self.run("systemctl", "is-system-running")[1].strip()
                               in ("running", "degraded"), "the container to finish booting", timeout=60,
                               seen=lambda: self.run("systemctl", "is-system-running")[1])
        except BaseException as error:
            self.__exit__(type(error), error, None)
            if isinstance(error, AssertionError):
                raise AssertionError(f"{error}\nsystemd-nspawn said:\n{self.said()}") from None
            raise
        return self

    def _init_pid(self):
        if self.nspawn.poll() is not None:
            raise AssertionError(f"systemd-nspawn ended ({self.nspawn.returncode}):\n{self.said()}")
        for pid in harness.descendants(self.nspawn.pid):
            try:
                with open(f"/proc/{pid}/status") as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
            except FileNotFoundError:
                continue
            if status["Name"].strip() == "systemd" and status["NSpid"].split()[-1] == "1":
                return pid
        return None

    def said(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def run(self, *argv, capture=True, timeout=30):
        """Runs a command inside; returns (exit status, its stdout and stderr
        together if `capture`). nsenter stops itself when its command is
        stopped, as systemd does to every process it ends when the container
        powers off, and the container's end then waits for nsenter to reap
        it: so nsenter ends with this script, however that ends."""
        output = subprocess.PIPE if capture else None
        done = subprocess.run(["nsenter", "-t", str(self.pid), "-a", "--"] + list(argv),
                              stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT if capture else None,
                              env=INSIDE_ENV, timeout=timeout, start_new_session=True,
                              preexec_fn=on_parent_death(signal.SIGKILL))
        return done.returncode, done.stdout.decode(errors="replace") if capture else None

    def __exit__(self, *exc):
        if self.nspawn:
            self._end_commands_inside()
            self._power_off()
        harness.stop_everything_below_us()  # what is left, by pid: SIGTERM, then SIGKILL
        self.log.close()
        try:
            remove_cgroups(self.cgroups)
        except AssertionError as error:
            if exc and exc[0]:
                log(str(error))  # the first failure is the one to report
            else:
                raise
        return False

    def _end_commands_inside(self):
        """Ends what runs inside through nsenter: a command cut short leaves
        its processes to this script (their subreaper), and the container's
        end would wait for them to be reaped."""
        container = set(harness.descendants(self.nspawn.pid)) | {self.nspawn.pid}
        for pid in set(harness.descendants(os.getpid())) - container:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            harness.reap(pid)

    def _power_off(self):
        """SIGTERM makes systemd-nspawn power the container off; when the
        container's systemd ends, the kernel ends every process left inside.
        A second SIGTERM, from stop_everything_below_us, would end it at once."""
        if self.nspawn.poll() is not None:
            return
        self.nspawn.terminate()
        deadline = time.monotonic() + 15
        while self.nspawn.poll() is None and time.monotonic() < deadline:
            for pid in harness.descendants(os.getpid()):
                if pid != self.nspawn.pid and harness.process_state(pid) == "Z":
                    harness.reap(pid)
            time.sleep(0.05)
        if self.nspawn.poll() is None:
            log("systemd-nspawn still running 15 s after SIGTERM: ending it")


def on_signal(sig, frame):
    raise KeyboardInterrupt(f"ended by signal {signal.Signals(sig).name}")


def on_alarm(sig, frame):
    raise TimeoutError(f"not done within {BUDGET} s")


def main(cpack, build_dir):
    reason = why_this_cannot_run()
    if reason:
        log(f"SKIPPED: {reason}")
        return SKIP
    missing = [f"{tool} (package {package})" for tool, package in HOST_TOOLS.items() if not shutil.which(tool)]
    if missing:
        raise AssertionError(f"needed but not installed: {', '.join(missing)}; tools/install-deps installs them")

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, on_signal)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(BUDGET)
    harness.become_subreaper()  # orphans of the container's processes come to us and are ended
    began = time.monotonic()
    for stale in glob.glob(os.path.join(tempfile.gettempdir(), "quorvane-system-*-*")):
        if not alive(int(os.path.basename(stale).split("-")[2])):  # left by a run that was killed
            shutil.rmtree(stale, ignore_errors=True)
    scratch = tempfile.mkdtemp(prefix=f"quorvane-system-{os.getpid()}-")
    lock = None
    try:
        deb, depends = build_package(cpack, build_dir, scratch)
        log(f"package: {os.path.basename(deb)}, Depends: {depends}")
        lock = lock_cache()
        root, seconds = root_for(ROOT_PACKAGES + package_names(depends))
        fcntl.flock(lock, fcntl.LOCK_SH)  # others may use the root too, but not remove it
        log(f"root {root}: " + ("cached" if seconds is None else f"made in {seconds:.1f} s"))

        binds = [(E2E, f"{INSIDE}/e2e"), (HERE, f"{INSIDE}/system"), (os.path.dirname(deb), f"{INSIDE}/deb"),
                 (os.path.join(TESTS, "texts.json"), f"{INSIDE}/texts.json")]
        started = time.monotonic()
        with Container(root, binds, scratch) as container:
            log(f"boot: {time.monotonic() - started:.1f} s")
            status, said = container.run("dpkg", "-i", f"{INSIDE}/deb/{os.path.basename(deb)}")
            if status != 0:
                raise AssertionError(f"dpkg -i of the package failed ({status}) in the container:\n{said}")
            listed = container.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Package}\n", "*qt*")[1]
            qt = [line.split()[1] for line in listed.splitlines() if line.startswith("ii ")]
            log(f"installed offline with dpkg -i; Qt packages in the container: {' '.join(qt)}")
            status, _ = container.run("/usr/bin/python3", f"{INSIDE}/system/scenarios.py",
                                      capture=False, timeout=None)
            if status != 0:
                journal = container.run("journalctl", "--no-pager", "-n", "40", "-u", "apache2", "-u", "polkit")[1]
                log(f"the container's journal for apache2 and polkit:\n{journal}")
                raise AssertionError(f"the scenarios failed ({status})")
            started = time.monotonic()
        log(f"power-off: {time.monotonic() - started:.1f} s")
        log(f"total: {time.monotonic() - began:.1f} s")
        return 0
    finally:
        signal.alarm(0)
        harness.stop_everything_below_us()
        shutil.rmtree(scratch, ignore_errors=True)
        if lock:
            lock.close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
