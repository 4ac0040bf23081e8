#!/usr/bin/python3
"""Runs arm64 programs on this machine under qemu's user-mode emulation,
without touching the machine's own binfmt_misc: a command runs in a user
namespace of its own (every id mapped to itself, so that files keep their
owners), with a mount and a pid namespace of its own, where a binfmt_misc
instance private to that user namespace has qemu-aarch64 registered as
Debian's qemu-user-static package defines it (flags F, the interpreter is
opened once, here, so that a root needs no copy of it; P, the program
keeps its argv[0]), emulating a Cortex-A72 (CPU). When the command
ends, its pid namespace ends every process in it, and the mounts and the
registration vanish with the namespaces.

  emulation.py [--root ROOT --scratch DIR [--bind PATH]...] -- COMMAND...

Without --root the command runs in this machine's root (mmdebstrap making
an arm64 root does). With it, the command runs chrooted in ROOT, seen
through an overlay whose changes go to DIR (so the cached ROOT is never
written and several runs may share it; a later run with the same DIR sees
them), with this machine's /dev and /sys, the pid namespace's /proc and
each --bind PATH (a directory or a file, at the same path) from this machine. Exits with the command's
exit status, 125 when the namespaces cannot be set up. As root only.

Standard library only; run with Debian's /usr/bin/python3."""

import ctypes
import os
import signal
import subprocess
import sys

# Debian's definition of the arm64 binary format for qemu, from qemu-user-static.
BINFMT_DEFINITION = "/usr/lib/binfmt.d/qemu-aarch64.conf"
BINFMT_DIR = "/proc/sys/fs/binfmt_misc"
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
PR_SET_PDEATHSIG = 1
ALL_IDS = "0 0 4294967295\n"
# The core qemu emulates: a Cortex-A72 (a Raspberry Pi 4's), an ARMv8.0 one
# as Debian's arm64 baseline is, so a program that needs more fails here.
# Without pointer authentication, whose instructions Debian 13's and later
# packages have in every function and which run as no-ops there; qemu's
# default core, "max", computes each of them, which makes an arm64 root far
# slower to make.
CPU = "cortex-a72"
CANNOT = 125
HERE = os.path.abspath(__file__)


def fail(message):
    print(f"emulation: {message}", file=sys.stderr, flush=True)
    sys.exit(CANNOT)


def why_unavailable():
    """Why arm64 programs cannot run here under emulation, or None."""
    if not os.path.exists(BINFMT_DEFINITION):
        return f"no {BINFMT_DEFINITION} (package qemu-user-static): make test installs it"
    if not os.path.exists("/proc/filesystems") or "binfmt_misc" not in open("/proc/filesystems").read():
        return "this kernel has no binfmt_misc"
    probe = subprocess.run(["/usr/bin/python3", HERE, "--", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"no private binfmt_misc in a user namespace here ({probe.stderr.strip()})"
    return None


def registration():
    """The register line of Debian's definition: its comments and blank lines left out."""
    with open(BINFMT_DEFINITION) as f:
        lines = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    if len(lines) != 1 or "F" not in lines[0].rsplit(":", 1)[1] or "P" not in lines[0].rsplit(":", 1)[1]:
        fail(f"{BINFMT_DEFINITION} does not hold one definition with flags F and P: {lines}")
    return lines[0]


def options(arguments):
    """(root, scratch, binds, command) from the command line."""
    root, scratch, binds = None, None, []
    while arguments and arguments[0] != "--":
        if len(arguments) < 2 or arguments[0] not in ("--root", "--scratch", "--bind"):
            fail(f"cannot read the options {arguments}")
        option, value, *arguments = arguments
        if option == "--root":
            root = value
        elif option == "--scratch":
            scratch = value
        else:
            binds.append(value)
    if root and not scratch:
        fail("--root needs --scratch")
    return root, scratch, binds, arguments[1:]


def mount(*argv):
    done = subprocess.run(["mount", *argv], capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"mount {' '.join(argv)}: {done.stderr.strip()}")


def merged_root(root, scratch, binds):
    """Mounts, in this process's own mount namespace, the overlay of `root`
    below `scratch` with this machine's /dev and /sys and `binds`; returns
    the directory to chroot into. Done as root of this machine: dpkg's
    renaming of the directories it makes fails (EXDEV) in an overlay that a
    user namespace mounted."""
    upper, work, merged = (os.path.join(scratch, name) for name in ("upper", "work", "merged"))
    for directory in (upper, work, merged):
        os.makedirs(directory, exist_ok=True)
    mount("--make-rprivate", "/")
    mount("-t", "overlay", "overlay", "-o", f"lowerdir={root},upperdir={upper},workdir={work}", merged)
    mount("--rbind", "/dev", os.path.join(merged, "dev"))
    mount("--rbind", "/sys", os.path.join(merged, "sys"))
    for path in binds:
        inside = os.path.join(merged, path.lstrip("/"))
        if os.path.isdir(path):
            os.makedirs(inside, exist_ok=True)
        else:  # a socket, say: bound onto a file of the overlay's
            os.makedirs(os.path.dirname(inside), exist_ok=True)
            open(inside, "a").close()
        mount("--bind", path, inside)
    return merged


def outside(arguments):
    """Makes a mount namespace with the root's mounts, then the user
    namespace, maps every id to itself from here (which takes root of this
    machine), and has unshare make the pid namespace and a mount namespace
    of the user namespace's own, and run this script's inside part there as
    their first process."""
    root, scratch, binds, command = options(arguments)
    libc = ctypes.CDLL(None, use_errno=True)
    ready_read, ready_write = os.pipe()
    mapped_read, mapped_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready_read)
        os.close(mapped_write)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if libc.unshare(CLONE_NEWNS) != 0:
            fail(f"no mount namespace: {os.strerror(ctypes.get_errno())}")
        inside = ["--"]
        if root:
            inside = ["--chroot", merged_root(root, scratch, binds), "--"]
        if libc.unshare(CLONE_NEWUSER) != 0:
            fail(f"no user namespace: {os.strerror(ctypes.get_errno())}")
        os.write(ready_write, b"1")
        if os.read(mapped_read, 1) != b"1":
            os._exit(CANNOT)
        os.execv("/usr/bin/unshare", ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
                                      "--propagation", "private", "--", "/usr/bin/python3", HERE, "--inside",
                                      *inside, *command])
    os.close(ready_write)
    os.close(mapped_read)
    if os.read(ready_read, 1) == b"1":
        try:
            for name in ("uid_map", "gid_map"):
                with open(f"/proc/{pid}/{name}", "w") as f:
                    f.write(ALL_IDS)
            os.write(mapped_write, b"1")
        except OSError as error:
            print(f"emulation: cannot map the ids of a user namespace: {error}", file=sys.stderr, flush=True)
    os.close(mapped_write)
    # Signals that end this script end the namespaces too.
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda sig, frame: os.kill(pid, signal.SIGKILL))
    status = os.waitpid(pid, 0)[1]
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


def register():
    mount("-t", "binfmt_misc", "binfmt_misc", BINFMT_DIR)
    try:
        with open(os.path.join(BINFMT_DIR, "register"), "w") as f:
            f.write(registration())
    except OSError as error:
        fail(f"cannot register qemu-aarch64 in a private binfmt_misc: {error}")


def inside(arguments):
    """Registers qemu, mounts the pid namespace's /proc in the root to
    chroot into, if any, and runs the command as the pid namespace's init."""
    merged = None
    if arguments[0] == "--chroot":
        merged, arguments = arguments[1], arguments[2:]
    command = arguments[1:]
    register()
    if merged:
        mount("-t", "proc", "proc", os.path.join(merged, "proc"))
        command = ["/usr/sbin/chroot", merged, *command]
    return init(command)


def init(command):
    """Runs `command` as a child, not as process 1: the kernel treats a pid
    namespace's first process apart (signals it has no handler for do not
    reach it, orphans come to it). This one passes on the signals that end a
    program, reaps every orphan and ends with the command's exit status."""
    pid = os.fork()
    if pid == 0:
        os.execvp(command[0], command)
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda sig, frame: os.kill(pid, sig))
    while True:
        try:
            reaped, status = os.wait()
        except ChildProcessError:
            return CANNOT  # not reached: the command is a child until it is reaped
        if reaped == pid:
            return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


def main(arguments):
    if "--" not in arguments:
        sys.exit(__doc__)
    if arguments[0] == "--inside":
        return inside(arguments[1:])
    if os.geteuid() != 0:
        fail("needs root: the user namespace maps every id to itself")
    # qemu reads it from the environment of each program it starts, which
    # every command run here hands on to its own.
    os.environ["QEMU_CPU"] = CPU
    return outside(arguments)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
