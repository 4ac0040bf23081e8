"""What Linux's /proc says of processes, read in one place for every test
module. A process may end at any moment, between the listing of /proc and
the reading of its files too: each reader then returns None.

Standard library only; run with Debian's /usr/bin/python3."""

import collections
import os

GONE = (FileNotFoundError, ProcessLookupError)

# From /proc/PID/stat: the command's name (as /proc/PID/comm has it), the
# one-letter state, the parent's pid and the start time in clock ticks
# since boot (a pid reused later has another).
Stat = collections.namedtuple("Stat", "name state parent start_time")


def pids():
    """The pids of every process now."""
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def stat(pid):
    """The Stat of the process, or None if it is gone. The name is read up
    to the last ")", since it may hold blanks and parentheses itself."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except GONE:
        return None
    name, _, rest = text.partition(" (")[2].rpartition(")")
    fields = rest.split()
    if len(fields) < 20:
        return None  # an empty read: the process ended while it was read
    return Stat(name, fields[0], int(fields[1]), int(fields[19]))


def _fields(pid, name):
    """/proc/PID/name's lines "field: value" as {field: value, blanks around it removed}, or None if the process is gone."""
    try:
        with open(f"/proc/{pid}/{name}") as f:
            return {field: value.strip() for field, _, value in (line.partition(":") for line in f)}
    except GONE:
        return None


def status(pid):
    """/proc/PID/status as {field: value}, or None if the process is gone."""
    return _fields(pid, "status")


def io(pid):
    """/proc/PID/io, the process's input and output counters, as {counter: value}, or None if it is gone."""
    return _fields(pid, "io")


def command_line(pid):
    """The process's arguments, or None if it is gone ([] for a kernel thread or a zombie)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            text = f.read().decode(errors="replace")
    except GONE:
        return None
    return text.removesuffix("\0").split("\0") if text else []
