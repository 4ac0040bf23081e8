"""The processes below this one: what each is (from /proc, through procfs),
which descend from which, and the ending of them all. The test process makes
itself the reaper of every orphan it leaves behind, so daemons that detach
(the accessibility bus launcher, a stand-in command still running when the
panel ends) are found and stopped as well.

Standard library only; run with Debian's /usr/bin/python3."""

import ctypes
import os
import signal
import time

import procfs


def become_subreaper():
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_state(pid):
    """The one-letter state, or None if there is no such process."""
    stat = procfs.stat(pid)
    return stat.state if stat else None


def is_running(pid):
    return process_state(pid) not in (None, "Z", "X")


def parent_of(pid):
    """The parent's pid, or None if there is no such process."""
    stat = procfs.stat(pid)
    return stat.parent if stat else None


def process_name(pid):
    """The process's command name, or "ended" if it is gone."""
    stat = procfs.stat(pid)
    return stat.name if stat else "ended"


def descendants(root):
    children = {}
    for pid in procfs.pids():
        stat = procfs.stat(pid)
        if stat is not None:
            children.setdefault(stat.parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def processes_named(name):
    """The running processes of this command name (as /proc/PID/comm has it, cut to 15 characters)."""
    return [pid for pid in descendants(1) if process_name(pid) == name and is_running(pid)]


def reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def stop_everything_below_us(grace=2.0):
    """SIGTERM, then SIGKILL, for every process below this one; reaps them all."""
    me = os.getpid()
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = [p for p in descendants(me) if is_running(p)]
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and any(is_running(p) for p in pids):
            for pid in pids:
                reap(pid)
            time.sleep(0.02)
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break
