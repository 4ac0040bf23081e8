"""An ordinary user's logind session on seat0, opened as a display manager
opens one (PAM's login stack, through systemd-run), on a private X server:
in it run the accessibility bus, as desktops start it, the polkit agent,
and a stand-in for the desktop's launcher, which runs each line it is
given with `sh -c`, as a new shell each time (serve(), this file run as
the session's user).
Run inside the container as root with Debian's /usr/bin/python3."""

import configparser
import json
import os
import pwd
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
import scenarios  # noqa: E402
from launcher import USER, WAIT  # noqa: E402
from polkit_requests import Requests  # noqa: E402
from waiting import wait_until  # noqa: E402


class SeatSession:
    """USER's logind session on seat0 on `desktop`'s X server, with `agent`
    running in it and a launcher that runs each line given to launch() with
    sh -c, in the session (this file's serve())."""

    def __init__(self, desktop, agent):
        entry = pwd.getpwnam(USER)
        self.dir = tempfile.mkdtemp(prefix="quorvane-dialogs-")
        os.chmod(self.dir, 0o755)
        os.chown(self.dir, entry.pw_uid, entry.pw_gid)
        self.commands = os.path.join(self.dir, "commands")
        os.mkfifo(self.commands, 0o600)
        os.chown(self.commands, entry.pw_uid, entry.pw_gid)
        self.unit = f"quorvane-dialogs-{os.getpid()}"
        self.launched = 0
        self.session_id = None
        self.view = SeatView(desktop, self)
        try:
            self._open(desktop, agent)
        except BaseException:
            self.close()
            raise

    def _open(self, desktop, agent):
        self.requests = Requests(self.dir)
        scenarios.must("systemd-run", f"--unit={self.unit}", f"--uid={USER}", "-p", "PAMName=login",
                       "-E", "XDG_SEAT=seat0", "-E", "XDG_SESSION_TYPE=x11", "-E", "XDG_SESSION_CLASS=user",
                       "-E", f"DISPLAY={desktop.env['DISPLAY']}", "-E", "LC_ALL=C.UTF-8",
                       "-E", f"PATH={scenarios.PATH}", "-E", f"PYTHONPATH={os.environ.get('PYTHONPATH', '')}",
                       "/usr/bin/python3", os.path.abspath(__file__), "--serve", self.dir, agent)
        self.agent_pid = int(wait_until(lambda: self.read("agent.pid"), f"{agent} to start in the session",
                                        timeout=WAIT))
        self.session_id, self.session = wait_until(self._session_of_agent, "the session's logind record",
                                                   timeout=WAIT)
        # A launch before the agent has registered with polkit finds no agent.
        wait_until(self.requests.agent_registered, f"{agent} to register with polkit", timeout=WAIT,
                   seen=lambda: self.read("agent.log"))

    def read(self, name, strip=True):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read().strip() if strip else f.read()
        except FileNotFoundError:
            return ""

    def _session_of_agent(self):
        """The session PAM opened for the launcher (its leader), not one of
        USER's that an agent tried before left behind while it closes."""
        leader = scenarios.run("systemctl", "show", "--value", "-p", "MainPID", self.unit)[1].strip()
        for session_id in sessions_of_user():
            if scenarios.run("loginctl", "show-session", session_id, "--value", "-p", "Leader")[1].strip() == leader:
                shown = scenarios.run("loginctl", "show-session", session_id, "-p", "Seat", "-p", "Remote",
                                      "-p", "Active", "-p", "Type", "-p", "Class")[1]
                return session_id, " ".join(shown.split())
        return None

    def launch(self, line):
        """Runs `line` with sh -c in the session; returns its number."""
        self.launched += 1
        with open(self.commands, "w") as fifo:
            fifo.write(json.dumps({"number": self.launched, "line": line}) + "\n")
        return self.launched

    def shell_pid(self, number):
        return int(wait_until(lambda: self.read(f"{number}.pid"), "the launcher's shell", timeout=WAIT))

    def status(self, number):
        said = self.read(f"{number}.status")
        return int(said) if said else None

    def wait_for_status(self, number):
        return wait_until(lambda: self.status(number) is not None, f"launch {number} to end", timeout=WAIT,
                          seen=lambda: self.read(f"{number}.log")) and self.status(number)

    def said(self, number):
        return self.read(f"{number}.log")

    def printed(self, number):
        """What launch `number` printed, as it printed it."""
        return self.read(f"{number}.log", strip=False)

    def close(self):
        if hasattr(self, "requests"):
            self.requests.close()
        try:
            with open(os.open(self.commands, os.O_WRONLY | os.O_NONBLOCK), "w") as fifo:
                fifo.write(json.dumps({"quit": True}) + "\n")
        except OSError:
            pass  # the launcher is gone already
        scenarios.run("systemctl", "stop", self.unit)
        scenarios.run("systemctl", "reset-failed", self.unit)
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.session_id:  # the next agent's session is then the seat's only one, and active
            # As logging out ends it: with every process of the session, also
            # those the session's buses started in it, which may outlive
            # their bus (at-spi2-registryd did).
            scenarios.run("loginctl", "kill-session", "--signal=SIGKILL", self.session_id)
            scenarios.run("loginctl", "terminate-session", self.session_id)
            wait_until(lambda: self.session_id not in sessions_of_user(), f"session {self.session_id} to end",
                       timeout=WAIT, seen=lambda: scenarios.run("loginctl", "list-sessions")[1] +
                       scenarios.run("loginctl", "session-status", self.session_id)[1])


class SeatView:
    """What launcher.screen_reader needs to know of the seat's session."""

    def __init__(self, desktop, session):
        entry = pwd.getpwnam(USER)
        runtime = f"/run/user/{entry.pw_uid}"
        self.env = dict(DISPLAY=desktop.env["DISPLAY"], DBUS_SESSION_BUS_ADDRESS=f"unix:path={runtime}/bus",
                        XDG_RUNTIME_DIR=runtime, HOME=entry.pw_dir, LC_ALL="C.UTF-8", USER=USER)
        self.dir = session.dir


def sessions_of_user():
    listed = scenarios.run("loginctl", "list-sessions", "--no-legend")[1].splitlines()
    return [fields[0] for fields in map(str.split, listed) if len(fields) >= 3 and fields[2] == USER]


# What desktops start first in a session, from at-spi2-core: the user's
# accessibility bus, which names itself on the X display's root window.
ACCESSIBILITY_AUTOSTART = "/etc/xdg/autostart/at-spi-dbus-bus.desktop"


def accessibility_bus_launcher():
    entry = configparser.ConfigParser(interpolation=None)
    with open(ACCESSIBILITY_AUTOSTART) as f:
        entry.read_file(f)
    return shlex.split(entry["Desktop Entry"]["Exec"])


def serve(directory, agent):
    """In USER's session: starts the accessibility bus, as the desktop's
    session does, and the agent, then runs each line written to
    directory/commands with sh -c, recording its pid, output and status."""
    def path(name):
        return os.path.join(directory, name)

    def record(name, text):
        with open(path(name + ".new"), "w") as f:
            f.write(text)
        os.replace(path(name + ".new"), path(name))

    os.environ.setdefault("DBUS_SESSION_BUS_ADDRESS", f"unix:path={os.environ['XDG_RUNTIME_DIR']}/bus")
    with open(path("accessibility-bus.log"), "wb") as log:
        bus_process = subprocess.Popen(accessibility_bus_launcher(), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    with open(path("agent.log"), "wb") as log:
        agent_process = subprocess.Popen([agent], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    record("agent.pid", str(agent_process.pid))

    def run(number, line):
        with open(path(f"{number}.log"), "wb") as log:
            shell = subprocess.Popen(["sh", "-c", line], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        record(f"{number}.pid", str(shell.pid))
        record(f"{number}.status", str(shell.wait()))

    while True:
        with open(path("commands")) as fifo:
            for text in fifo:
                order = json.loads(text)
                if order.get("quit"):
                    # The session lasts as long as any process of it: the
                    # accessibility bus's launcher ends its bus with itself.
                    for process in (agent_process, bus_process):
                        process.terminate()
                        process.wait()
                    return
                threading.Thread(target=run, args=(order["number"], order["line"]), daemon=True).start()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(*sys.argv[2:])
