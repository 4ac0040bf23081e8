"""The panel that a launch in the seat's session started (as root through
pkexec, or as the session's user), found among the launch's processes and
driven as scenarios.py drives the installed program; closed as its
window manager closes it.

Run inside the container as root with Debian's /usr/bin/python3."""

import processes
import scenarios
from launcher import WAIT
from panel import x_windows_of
from waiting import wait_until


class Shown:
    """A process that is not this one's child, seen through /proc: what
    scenarios' panel needs of its `process`."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        return None if processes.is_running(self.pid) else 0


class DialogPanel(scenarios.InstalledPanel):
    """The root panel that pkexec started in the session, driven as
    scenarios.py drives the installed program as root."""

    def __init__(self, desktop, pid, log_path, user="root"):
        self.stand_ins = None
        self.pid = pid
        self.process = Shown(pid)
        self.out_path = self.err_path = self.log_path = log_path
        self.user = user
        self._shown(desktop, self._find_window(desktop))


def panel_of(session, number):
    """The pid of quorvane once pkexec, run by launch `number`'s shell through the entry's script, has become it."""
    shell = session.shell_pid(number)

    def panel():
        if session.status(number) is not None:
            raise AssertionError(f"the launch ended ({session.status(number)}) before the panel ran; "
                                 f"it printed:\n{session.said(number)}")
        panels = [pid for pid in processes.descendants(shell) if processes.process_name(pid) == "quorvane"]
        return panels and panels[0]
    return wait_until(panel, "pkexec to start quorvane", timeout=WAIT)


def close_panel(desktop, session, number, panel_pid):
    window = wait_until(lambda: x_windows_of(desktop, panel_pid), "the root panel's window", timeout=WAIT)
    desktop.run("wmctrl", "-i", "-c", window[0], check=True)
    return session.wait_for_status(number)
