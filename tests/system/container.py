"""Debian roots run with systemd-nspawn: booted (Container) or for one
command (run_in_root). Every change is kept in memory (--volatile=overlay:
the cached root is never written, so several runs may use it at once), the
only network is loopback, and when either ends, no process, mount or cgroup
of it is left."""

import glob
import os
import re
import signal
import subprocess
import time

import processes
import procfs
import waiting
from guard import log, on_parent_death, owner_alive, uninterrupted

# The root is never written (see above): nspawn's lock, which would keep a
# second run from using it, is not needed.
NSPAWN_ENV = dict(os.environ, SYSTEMD_NSPAWN_LOCK="0")
# systemd 256 deprecated the legacy (cgroup v1) hierarchies and 258 dropped
# them: such a systemd refuses to boot with "Detected unsupported legacy
# cgroup hierarchy". nspawn gives a container the layout of its host, so
# on a host with legacy or hybrid hierarchies it is asked for the unified
# one, which the kernel offers beside the legacy ones, for such a container.
UNIFIED_ONLY_FROM = 256


def host_cgroup_layout():
    """'unified' when /sys/fs/cgroup is cgroup2, 'hybrid' when a cgroup2
    is mounted beside legacy hierarchies, else 'legacy'."""
    kinds = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            kinds[fields[4]] = fields[fields.index("-") + 1]
    if kinds.get("/sys/fs/cgroup") == "cgroup2":
        return "unified"
    return "hybrid" if "cgroup2" in kinds.values() else "legacy"


def systemd_version(root):
    """The major version of the systemd package installed in `root`, or None."""
    try:
        with open(os.path.join(root, "var", "lib", "dpkg", "status")) as f:
            paragraphs = f.read().split("\n\n")
    except FileNotFoundError:
        return None
    for paragraph in paragraphs:
        if re.search(r"^Package: systemd$", paragraph, re.M):
            version = re.search(r"^Version: (?:\d+:)?(\d+)", paragraph, re.M)
            return int(version.group(1)) if version else None
    return None


def nspawn_env(root):
    """nspawn's environment for a container of `root` on this host."""
    version = systemd_version(root)
    if host_cgroup_layout() != "unified" and version and version >= UNIFIED_ONLY_FROM:
        return dict(NSPAWN_ENV, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
    return NSPAWN_ENV
INSIDE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8",
              "HOME": "/root", "TERM": "dumb"}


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
                    if not owner_alive(stale):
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
        waiting.wait_until(lambda: not remove(), "the cgroups to be removed", timeout=timeout, seen=remove)
    except AssertionError as error:
        raise AssertionError(f"cgroups left behind: {error}") from None


def nspawn(root, binds, *options):
    """systemd-nspawn's command line for `root` with `binds`, a list of
    (outside, inside, writable). The machine name is this process's own, so
    that parallel runs never share nspawn's state in /run."""
    argv = ["systemd-nspawn", "-M", f"quorvane-{os.getpid()}", "-D", root, "--register=no", "--keep-unit",
            "--private-network", "--volatile=overlay"]
    argv += [f"--bind{'' if writable else '-ro'}={outside}:{inside}" for outside, inside, writable in binds]
    return argv + list(options)


def start(root, argv, output):
    """Starts nspawn for `root` in cgroups of its own and a session of its own
    (a Ctrl+C reaches only this script, which then ends the container).
    Returns (process, cgroups); the process gets SIGTERM if this script dies."""
    cgroups = own_cgroups(f"quorvane-system-{os.getpid()}")
    set_up = [on_parent_death(signal.SIGTERM), enter_cgroups(cgroups)]
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                   env=nspawn_env(root), preexec_fn=lambda: [step() for step in set_up],
                                   start_new_session=True)
    except BaseException:
        remove_cgroups(cgroups)
        raise
    return process, cgroups


def end(process, orderly=5.0, grace=10.0):
    """SIGTERM makes systemd-nspawn end its container: a booted one powers
    off, any other is killed. A container's systemd that has not set up its
    signals yet never hears of it (the kernel drops what an init does not
    handle): after `orderly` seconds a second SIGTERM makes nspawn kill the
    container at once. Meanwhile the zombies that come to this script are
    reaped; after `grace` more seconds the caller's stop_everything_below_us()
    ends what is still left."""
    for wait in (orderly, grace):
        if process.poll() is not None:
            return
        process.terminate()
        deadline = time.monotonic() + wait
        while process.poll() is None and time.monotonic() < deadline:
            for pid in processes.descendants(os.getpid()):
                if pid != process.pid and processes.process_state(pid) == "Z":
                    processes.reap(pid)
            time.sleep(0.05)
    if process.poll() is None:
        log(f"systemd-nspawn still running {orderly + grace:g} s after SIGTERM: ending it")


def run_in_root(root, argv, binds, output, nspawn_log):
    """Runs `argv` in `root`, not booted, in /srv, and returns its exit
    status. Its output goes to `output`, a path inside the root (in one of
    the `binds`), nspawn's own to `nspawn_log`. Interrupted, it is killed."""
    command = ["sh", "-c", 'exec "$@" >"$0" 2>&1', output, *argv]
    with open(nspawn_log, "wb") as said:
        process, cgroups = start(root, nspawn(root, binds, "--as-pid2", "--console=pipe", "--chdir=/srv", "--", *command),
                                 said)
        try:
            process.wait()
        except BaseException:
            finish(process, cgroups, failing=True)
            raise
        finish(process, cgroups, failing=False)
    return process.returncode


def finish(process, cgroups, failing):
    """Ends nspawn, whatever is left below this script, and the cgroups,
    held from interruption. Cgroups left behind are logged rather than
    raised when `failing`: the first failure is the one to report."""
    with uninterrupted():
        if process:
            end(process)
        processes.stop_everything_below_us()  # what is left, by pid: SIGTERM, then SIGKILL
        try:
            remove_cgroups(cgroups)
        except AssertionError as error:
            if not failing:
                raise
            log(str(error))


def entering(then):
    """For Popen's preexec_fn of a command entered into a booted container:
    the umask a booted Debian system gives its logins, 022, not that of
    whoever runs the tests (with 077, a polkit rule a test writes would be
    unreadable to polkitd), then `then`."""
    def prepare():
        os.umask(0o022)
        then()
    return prepare


class Container:
    """A booted container over `root`; powered off and every process of it
    gone when the `with` block ends."""

    def __init__(self, root, binds, scratch):
        self.root = root
        self.binds = binds
        self.log_path = os.path.join(scratch, "nspawn.log")

    def __enter__(self):
        self.log = open(self.log_path, "wb")
        self.process = None
        self.cgroups = []
        try:
            self.process, self.cgroups = start(self.root, nspawn(self.root, self.binds, "--console=passive", "-b"),
                                               self.log)
            self.pid = waiting.wait_until(self._init_pid, "the container's systemd to start", timeout=30)
            waiting.wait_until(lambda: self.run("systemctl", "is-system-running")[1].strip()
                               in ("running", "degraded"), "the container to finish booting", timeout=60,
                               seen=lambda: self.run("systemctl", "is-system-running")[1])
        except BaseException as error:
            self.__exit__(type(error), error, None)
            if isinstance(error, AssertionError):
                raise AssertionError(f"{error}\nsystemd-nspawn said:\n{self.said()}") from None
            raise
        return self

    def _init_pid(self):
        if self.process.poll() is not None:
            raise AssertionError(f"systemd-nspawn ended ({self.process.returncode}):\n{self.said()}")
        for pid in processes.descendants(self.process.pid):
            status = procfs.status(pid)  # None if it ended since the listing: nspawn's short-lived helpers do
            if status and status["Name"] == "systemd" and status["NSpid"].split()[-1] == "1":
                return pid
        return None

    def said(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def run(self, *argv, capture=True, timeout=30):
        """Runs a command inside; returns (exit status, its stdout and stderr
        together if `capture`). nsenter enters the container's root and
        working directory too (-r -w): run from a chroot, -a alone would leave
        the command in the chroot's root. nsenter stops itself when its
        command is stopped, as systemd does to every process it ends when the
        container powers off, and the container's end then waits for nsenter
        to reap it: so nsenter ends with this script, however that ends."""
        output = subprocess.PIPE if capture else None
        done = subprocess.run(["nsenter", "-t", str(self.pid), "-a", "-r", "-w", "--"] + list(argv),
                              stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT if capture else None,
                              env=INSIDE_ENV, timeout=timeout, start_new_session=True,
                              preexec_fn=entering(on_parent_death(signal.SIGKILL)))
        return done.returncode, done.stdout.decode(errors="replace") if capture else None

    def __exit__(self, *exc):
        try:
            if self.process:
                with uninterrupted():
                    self._end_commands_inside()
            finish(self.process, self.cgroups, failing=exc[0] is not None)
        finally:
            self.log.close()
        return False

    def _end_commands_inside(self):
        """Ends what runs inside through nsenter: a command cut short leaves
        its processes to this script (their subreaper), and the container's
        end would wait for them to be reaped."""
        container = set(processes.descendants(self.process.pid)) | {self.process.pid}
        for pid in set(processes.descendants(os.getpid())) - container:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            processes.reap(pid)
