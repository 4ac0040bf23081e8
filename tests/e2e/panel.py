"""The real quorvane binary, started with stand-in systemctl/killall
scripts first on an absolute PATH (Program), and as a Panel: that program
on a desktop, its window found by its title and used through X.
(accessible.py reaches it through AT-SPI instead.)

Standard library only; run with Debian's /usr/bin/python3."""

import os
import subprocess
import time

from requirements import quorvane_binary
from texts import window_title, window_title_pattern
from waiting import DEFAULT_TIMEOUT, wait_until
from windows import AppWindow


def x_windows_of(session, pid):
    """The ids of the visible X windows of process `pid` titled as the panel's
    window: mutter draws the frames of X windows with another X client, whose
    windows bear the same title."""
    return session.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name",
                       window_title_pattern()).split()


class Program:
    """The running quorvane binary in a session, with the stand-in commands
    first on an absolute PATH; what it writes on standard output and on
    standard error is kept apart."""

    def __init__(self, session, stand_ins, env=None, binary=None):
        self.stand_ins = stand_ins
        run_env = dict(session.env)
        run_env["PATH"] = stand_ins.dir + ":/usr/bin:/bin"
        run_env.update(env or {})
        self.out_path = os.path.join(stand_ins.dir, "quorvane.out")
        self.err_path = os.path.join(stand_ins.dir, "quorvane.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.started = time.monotonic()
            self.process = subprocess.Popen([binary or quorvane_binary()], env=run_env,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def errors(self):
        """What it wrote on standard error."""
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def log(self):
        with open(self.out_path, errors="replace") as f:
            return f.read() + self.errors()

    def check_running(self, before):
        if self.process.poll() is not None:
            raise AssertionError(f"quorvane ended with status {self.process.returncode} before {before}:\n"
                                 f"{self.log()}")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def wait_for_end(self, timeout=DEFAULT_TIMEOUT):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"quorvane still running {timeout:g} s later") from None


class Panel(Program, AppWindow):
    """The running quorvane binary and its window, seen through X."""

    def __init__(self, desktop, stand_ins, env=None, binary=None):
        Program.__init__(self, desktop, stand_ins, env, binary)
        AppWindow.__init__(self, desktop, self._find_window(desktop))

    def _find_window(self, desktop):
        def probe():
            self.check_running("showing its window")
            found = desktop.find_windows(window_title_pattern())
            return found[0] if found else None
        return wait_until(probe, f"a window titled {window_title()!r}")
