"""The password dialogs of the desktops' graphical polkit agents in front of
the administrator's entry, driven as a person drives them, inside a booted
Debian container with the real polkit, pkexec, systemd and Apache.

An ordinary user's logind session on seat0 is opened as a display manager
opens one (PAM's login stack, through systemd-run), on a private X server
with openbox; in it run the agent and a stand-in for the desktop's launcher,
which runs the entry's Exec line with `sh -c`, as a new shell each time.
For each agent installed:
- with an administrator's password typed into the dialog, the panel runs as
  root, and its KILL kills the real Apache;
- dismissed with Escape, pkexec refuses: nothing starts, nothing is left;
- a wrong password, then the right one, opens it;
- launched twice in a row through sh -c and through GIO's and KDE's
  launchers (gio launch, kioclient exec): whether pkexec keeps a living
  parent, whether the panel opens, whether the second launch asks again;
- in front of the first agent, whether the user's screen reader reaches
  the panel opened as root (launcher.screen_reader), the session having
  started its accessibility bus as desktops do.
The dialog must show the panel's icon; its picture is kept in the results
directory.

Run inside the container as root with Debian's /usr/bin/python3:
python3 dialogs.py RELEASE, every agent agents.py names for RELEASE.
Prints the lines to quote: "dialog AGENT: ..."."""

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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agents  # noqa: E402
import launcher  # noqa: E402  (puts the end-to-end helpers on the path)
import scenarios  # noqa: E402
import harness  # noqa: E402
from harness import Desktop, wait_until  # noqa: E402
from launcher import ADMIN, ADMIN_PASSWORD, USER, WAIT  # noqa: E402

# Where the container writes what the host keeps (booted.RESULTS_DIR).
SCREENSHOTS = "/srv/quorvane-tests/autopkgtest"
# The colour of the icon's tile (data/quorvane.svg), which no agent's dialog has of its own.
ICON_TILE = "#2d5b8c"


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
        scenarios.must("systemd-run", f"--unit={self.unit}", f"--uid={USER}", "-p", "PAMName=login",
                       "-E", "XDG_SEAT=seat0", "-E", "XDG_SESSION_TYPE=x11", "-E", "XDG_SESSION_CLASS=user",
                       "-E", f"DISPLAY={desktop.env['DISPLAY']}", "-E", "LC_ALL=C.UTF-8",
                       "-E", f"PATH={scenarios.PATH}",
                       "/usr/bin/python3", os.path.abspath(__file__), "--serve", self.dir, agent)
        self.agent_pid = int(wait_until(lambda: self.read("agent.pid"), f"{agent} to start in the session",
                                        timeout=WAIT))
        self.session_id, self.session = wait_until(self._session_of_agent, "the session's logind record",
                                                   timeout=WAIT)
        # A launch before the agent has registered with polkit finds no agent.
        registered = f"Registered Authentication Agent for unix-session:{self.session_id}"
        wait_until(lambda: registered in scenarios.run("journalctl", "--no-pager", "-o", "cat", "-u", "polkit")[1],
                   f"{agent} to register with polkit", timeout=WAIT, seen=lambda: self.read("agent.log"))

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read().strip()
        except FileNotFoundError:
            return ""

    def _session_of_agent(self):
        sessions = scenarios.run("loginctl", "list-sessions", "--no-legend")[1].splitlines()
        for line in sessions:
            fields = line.split()
            if len(fields) >= 3 and fields[2] == USER:
                shown = scenarios.run("loginctl", "show-session", fields[0], "-p", "Seat", "-p", "Remote",
                                      "-p", "Active", "-p", "Type", "-p", "Class")[1]
                return fields[0], " ".join(shown.split())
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

    def close(self):
        try:
            with open(os.open(self.commands, os.O_WRONLY | os.O_NONBLOCK), "w") as fifo:
                fifo.write(json.dumps({"quit": True}) + "\n")
        except OSError:
            pass  # the launcher is gone already
        scenarios.run("systemctl", "stop", self.unit)
        scenarios.run("systemctl", "reset-failed", self.unit)
        shutil.rmtree(self.dir, ignore_errors=True)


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
        subprocess.Popen(accessibility_bus_launcher(), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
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
                    agent_process.terminate()
                    return
                threading.Thread(target=run, args=(order["number"], order["line"]), daemon=True).start()


class Dialog:
    """The agent's dialog window, found by the agent's pid once it shows."""

    def __init__(self, desktop, session):
        self.desktop = desktop
        self.window = wait_until(lambda: shown_window(desktop, session.agent_pid), "the agent's dialog",
                                 timeout=WAIT)
        self.title = desktop.run("xdotool", "getwindowname", self.window).strip()

    def type(self, text, then):
        """Activates the dialog, types `text` as keys over whatever the
        focused field holds, then presses `then`."""
        self.desktop.run("xdotool", "windowactivate", "--sync", self.window, check=True)
        if text:
            self.desktop.run("xdotool", "key", "ctrl+a", check=True)
            self.desktop.run("xdotool", "type", "--delay", "20", text, check=True)
        if then:
            self.desktop.run("xdotool", "key", then, check=True)

    def icon_pixels(self, shot):
        """Saves the dialog's picture as `shot`, and counts its pixels of the
        icon's tile colour: none where the icon is missing or broken."""
        self.desktop.run("import", "-window", self.window, shot, check=True)
        counted = self.desktop.run("convert", shot, "-fill", "black", "+opaque", ICON_TILE, "-fill", "white",
                                   "-opaque", ICON_TILE, "-format", "%[fx:round(mean*w*h)]", "info:", check=True)
        return int(counted)


def shown_window(desktop, pid):
    """The last-mapped visible window of the process, if any."""
    found = desktop.run("xdotool", "search", "--onlyvisible", "--pid", str(pid)).split()
    return found[-1] if found else None


class Shown:
    """A process that is not this one's child, seen through /proc: what
    scenarios' panel needs of its `process`."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        return None if harness.is_running(self.pid) else 0


class DialogPanel(scenarios.InstalledPanel):
    """The root panel that pkexec started in the session, driven as
    scenarios.py drives the installed program as root."""

    def __init__(self, desktop, pid, log_path):
        self.stand_ins = None
        self.pid = pid
        self.process = Shown(pid)
        self.out_path = self.err_path = self.log_path = log_path
        self.user = "root"
        harness.AppWindow.__init__(self, desktop, self._find_window(desktop))
        seen = []
        self.rows = wait_until(lambda: (seen.append(self.button_rows()) or len(seen[-1]) == 4) and seen[-1],
                               "the four buttons", seen=lambda: seen[-1])

    def commands_running(self):
        return [pid for pid in harness.descendants(self.pid) if harness.is_running(pid)]


def panel_of(session, number):
    """The pid of quorvane once pkexec, run by launch `number`'s shell through the entry's script, has become it."""
    shell = session.shell_pid(number)

    def panel():
        if session.status(number) is not None:
            raise AssertionError(f"the launch ended ({session.status(number)}) before the panel ran; "
                                 f"it printed:\n{session.said(number)}")
        panels = [pid for pid in harness.descendants(shell) if harness.process_name(pid) == "quorvane"]
        return panels and panels[0]
    return wait_until(panel, "pkexec to start quorvane", timeout=WAIT)


def refusals(session):
    """How often the agent's helper has refused a password so far."""
    return session.read("agent.log").count("pam_authenticate failed")


def close_panel(desktop, session, number, panel_pid):
    window = wait_until(lambda: launcher.x_windows_of(desktop, panel_pid), "the root panel's window", timeout=WAIT)
    desktop.run("wmctrl", "-i", "-c", window[0], check=True)
    return session.wait_for_status(number)


def with_password(desktop, session, agent, line):
    """The dialog shows the icon; the password opens the panel as root, whose KILL kills Apache."""
    scenarios.must("systemctl", "reset-failed", scenarios.UNIT)
    number = session.launch(line)
    dialog = Dialog(desktop, session)
    shot = os.path.join(SCREENSHOTS, f"dialog-{agent}.png")
    # A dialog is mapped before it is drawn: wait for the icon in it.
    icon = wait_until(lambda: dialog.icon_pixels(shot), "a pixel of the icon's colour in the dialog",
                      timeout=WAIT, seen=lambda: f"none in the picture {shot}")
    dialog.type(ADMIN_PASSWORD, "Return")
    pid = panel_of(session, number)
    launcher.check_root(pid)
    panel = DialogPanel(desktop, pid, os.path.join(session.dir, f"{number}.log"))
    killed_from = scenarios.state()
    scenarios.root_kill(panel)
    after = scenarios.state()
    status = close_panel(desktop, session, number, pid)
    print(f"dialog {agent}: launch {line!r} with sh -c in {USER}'s session ({session.session}): the dialog "
          f"{dialog.title!r} showed, with {icon} pixels of the icon's colour (picture {shot}); {ADMIN}'s "
          f"password typed and Enter pressed: quorvane ran as uid 0 (pid {pid}); KILL killed apache2 "
          f"(MainPID {killed_from['MainPID']} -> {after['MainPID']}, "
          f"NRestarts {killed_from['NRestarts']} -> {after['NRestarts']}); closed, the launch ended with {status}",
          flush=True)


def cancelled(desktop, session, agent, line):
    """Escape: pkexec refuses, nothing starts, nothing of the user's is left."""
    before = scenarios.state()
    left_before = set(launcher.users_processes())
    number = session.launch(line)
    dialog = Dialog(desktop, session)
    dialog.type("", "Escape")
    status = session.wait_for_status(number)
    said = " | ".join(session.said(number).split("\n")).strip(" |")
    left = [harness.process_name(pid) for pid in set(launcher.users_processes()) - left_before]
    assert status in (126, 127), f"dialog {agent}: cancelled, pkexec ended with {status}: {said}"
    assert not launcher.panels_running(), f"dialog {agent}: cancelled, quorvane runs"
    assert not left, f"dialog {agent}: cancelled, processes of {USER} left running: {left}"
    assert scenarios.state() == before, f"dialog {agent}: cancelled, the server changed"
    print(f"dialog {agent}: cancelled with Escape: pkexec ended with {status}, printed: {said!r}; "
          f"no quorvane, nothing left running", flush=True)


def wrong_then_right(desktop, session, agent, line):
    """A wrong password is refused, and the agent says so in a window of its
    own, which is acknowledged with Enter; the dialog then asks again, with
    pkexec still waiting, and the right password opens the panel."""
    refused = refusals(session)
    number = session.launch(line)
    first = Dialog(desktop, session)
    first.type("not the password", "Return")
    wait_until(lambda: refusals(session) > refused, "the agent to refuse the wrong password", timeout=WAIT,
               seen=lambda: session.read("agent.log"))
    message = wait_until(lambda: shown_window(desktop, session.agent_pid) not in (None, first.window)
                         and Dialog(desktop, session), "the agent's word that the password was wrong",
                         timeout=WAIT)
    message.type("", "Return")
    wait_until(lambda: shown_window(desktop, session.agent_pid) == first.window,
               f"the agent's {message.title!r} window to close", timeout=WAIT)
    assert session.status(number) is None, f"dialog {agent}: pkexec ended after one wrong password"
    first.type(ADMIN_PASSWORD, "Return")
    pid = panel_of(session, number)
    launcher.check_root(pid)
    status = close_panel(desktop, session, number, pid)
    print(f"dialog {agent}: a wrong password refused (the agent said so in a window {message.title!r}, "
          f"acknowledged with Enter, {refusals(session) - refused} refusal(s) in its log); the dialog "
          f"{first.title!r} asked again, {ADMIN}'s password then: quorvane ran as uid 0 (pid {pid}); closed, "
          f"the launch ended with {status}", flush=True)


# How desktops start an entry, as lines for the session's shell: the Exec
# line itself (sh -c, as above); GIO's launcher, which GNOME, Cinnamon, MATE
# and Xfce start entries through; and KDE's, through which Plasma does. Both
# end before the program they start, which is left without its parent.
# "{exec}" stands for the Exec line.
LAUNCHERS = [
    ("sh -c", "{exec}"),
    ("gio launch", f"gio launch {launcher.LAUNCHER}"),
    ("kioclient exec", f"kioclient exec {launcher.LAUNCHER}"),
]


def processes_named(name):
    return [pid for pid in harness.descendants(1) if harness.process_name(pid) == name and harness.is_running(pid)]


def describe(pid):
    return f"{harness.process_name(pid) or 'gone'} (pid {pid})"


def launched_once(desktop, session, line):
    """Launches `line` and answers a dialog if one comes; returns what was
    seen: whether a dialog asked, pkexec's parent while it asked (or ran),
    whether the panel ran as root, and what the launch printed."""
    number = session.launch(line)
    parents = []

    def settled():
        for pkexec in processes_named("pkexec"):
            parents.append(describe(harness.parent_of(pkexec)))
        if shown_window(desktop, session.agent_pid):
            return "asked"
        if processes_named("quorvane"):
            return "opened without asking"
        if session.status(number) is not None and not processes_named("pkexec"):
            return "nothing opened"
        return None
    seen = wait_until(settled, "a dialog, the panel or the launch's end", timeout=WAIT,
                      seen=lambda: session.said(number))
    if seen == "asked":
        Dialog(desktop, session).type(ADMIN_PASSWORD, "Return")
        wait_until(lambda: processes_named("quorvane") or (session.status(number) is not None
                                                           and not processes_named("pkexec")),
                   "the panel or the launch's end", timeout=WAIT, seen=lambda: session.said(number))
    panels = processes_named("quorvane")
    if panels:
        launcher.check_root(panels[0])
        window = wait_until(lambda: launcher.x_windows_of(desktop, panels[0]), "the root panel's window",
                            timeout=WAIT)
        desktop.run("wmctrl", "-i", "-c", window[0], check=True)
        wait_until(lambda: not processes_named("quorvane"), "the panel to end", timeout=WAIT)
    session.wait_for_status(number)
    said = " | ".join(line for line in session.said(number).splitlines() if line.strip())
    return seen, parents[-1] if parents else "no pkexec seen", bool(panels), said


def through_launchers(desktop, session, agent, exec_line):
    """Each launcher twice in a row: whether pkexec keeps a living parent,
    whether the panel opens, whether the second launch asks again."""
    for name, template in LAUNCHERS:
        line = template.format(exec=exec_line)
        first = launched_once(desktop, session, line)
        second = launched_once(desktop, session, line)
        print(f"dialog {agent}: through {name} ({line!r}): first launch {first[0]}, pkexec's parent "
              f"{first[1]}, panel as root {'opened' if first[2] else 'NOT opened'}, printed {first[3]!r}; "
              f"launched again at once: {second[0]}, pkexec's parent {second[1]}, panel as root "
              f"{'opened' if second[2] else 'NOT opened'}", flush=True)


class SeatView:
    """What launcher.screen_reader needs to know of the seat's session."""

    def __init__(self, desktop, session):
        entry = pwd.getpwnam(USER)
        runtime = f"/run/user/{entry.pw_uid}"
        self.env = dict(DISPLAY=desktop.env["DISPLAY"], DBUS_SESSION_BUS_ADDRESS=f"unix:path={runtime}/bus",
                        XDG_RUNTIME_DIR=runtime, HOME=entry.pw_dir, LC_ALL="C.UTF-8", USER=USER)
        self.dir = session.dir


def screen_reader(desktop, session, agent, line):
    """Whether the user's screen reader reaches the panel that the dialog
    opened as root."""
    named = launcher.named_accessibility_bus(desktop)
    number = session.launch(line)
    Dialog(desktop, session).type(ADMIN_PASSWORD, "Return")
    pid = panel_of(session, number)
    launcher.screen_reader(SeatView(desktop, session), pid, named)
    close_panel(desktop, session, number, pid)


def try_agent(agent, program, first):
    with Desktop() as desktop:
        session = SeatSession(desktop, program)
        try:
            line = launcher.exec_line()[0]
            # The screen reader is measured once, in front of the first agent.
            for part in (with_password, cancelled, wrong_then_right, through_launchers) + \
                    ((screen_reader,) if first else ()):
                part(desktop, session, agent, line)
        except BaseException:
            print(f"--- {agent} said:\n{session.read('agent.log')}--- end", flush=True)
            scenarios.print_logs(desktop)
            raise
        finally:
            session.close()


def main(release):
    chosen = agents.AGENTS.get(release, [])
    if not chosen:
        print(f"dialogs: no agent is tried on {release}", flush=True)
        return
    scenarios.wait_for_server(True, "apache2 to run")
    launcher.set_up_user()
    launcher.set_up_administrator()
    launcher.allow(False)
    for number, (agent, program, package) in enumerate(chosen):
        assert os.access(program, os.X_OK), f"dialog {agent}: {program} is not installed (package {package})"
        try_agent(agent, program, first=number == 0)
    print("dialogs: all agents passed", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(*sys.argv[2:])
    else:
        main(*sys.argv[1:])
