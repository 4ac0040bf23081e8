"""Waiting on a condition, never for a fixed time: each wait fails after its
timeout saying what it awaited and what it last saw.

Standard library only; run with Debian's /usr/bin/python3."""

import os
import select
import time

DEFAULT_TIMEOUT = 10.0


def wait_until(probe, what, timeout=DEFAULT_TIMEOUT, interval=0.02, seen=None):
    """Calls probe() until it returns something truthy and returns that; fails
    after `timeout` seconds saying what was awaited and what was last seen:
    seen() if given, else the probe's last result."""
    deadline = time.monotonic() + timeout
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            shown = seen() if seen else last
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}; last seen: {shown!r}")
        time.sleep(interval)


def read_line_from_fd(fd, what, timeout=DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"timed out waiting for {what}")
        chunk = os.read(fd, 256)
        if not chunk:
            raise AssertionError(f"{what}: the program ended without saying it")
        data += chunk
    return data.split(b"\n", 1)[0].decode()
