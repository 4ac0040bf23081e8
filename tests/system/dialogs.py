"""The password dialogs of the desktops' graphical polkit agents in front of
the administrator's entry, driven as a person drives them, inside a booted
Debian container with the real polkit, pkexec, systemd and Apache.

An ordinary user's logind session on seat0 is opened as a display manager
opens one (PAM's login stack, through systemd-run), on a private X server
with openbox; in it run the agent and a stand-in for the desktop's launcher,
which runs the entry's Exec line with `sh -c`, as a new shell each time.
For each agent installed:
- the dialog shows the action's message, as polkit asked the agent to show
  it (read off the system bus), and the panel's icon;
- with an administrator's password typed into the dialog, the panel runs as
  root, and its KILL kills the real Apache; a password is typed once the
  field takes keys and sent once the field holds it whole, the field read
  as the user's screen reader reads it (Dialog.type);
- dismissed with Escape, pkexec refuses: nothing starts, nothing is left;
- a wrong password, then the right one, opens it (WAYS: each agent as it
  answers a wrong password);
- the ordinary entry, the panel as the session's user: Stop, Start and
  Restart each bring up the dialog with systemd's message, at every click,
  and act with the password; dismissed, the box shows what systemctl shows
  refused the same way; KILL asks nothing and shows the kernel's refusal;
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

import collections
import configparser
import json
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True
import agents  # noqa: E402
import launcher  # noqa: E402
import scenarios  # noqa: E402
import processes  # noqa: E402
from windows import AppWindow  # noqa: E402
from sessions import Desktop  # noqa: E402
from waiting import wait_until  # noqa: E402
from launcher import ADMIN, ADMIN_PASSWORD, USER, WAIT  # noqa: E402
from texts import RESTART_DONE, START_FIRST, STOP_DONE  # noqa: E402

# Where the container writes what the host keeps (booted.RESULTS_DIR).
SCREENSHOTS = "/srv/quorvane-tests/autopkgtest"
# The colour of the icon's tile (data/quorvane.svg), which no agent's dialog has of its own.
ICON_TILE = "#2d5b8c"
# The program an agent checks a typed password with, one per attempt, and
# as /proc/PID/comm names it (cut to 15 characters).
HELPER_NAME = "polkit-agent-helper-1"
HELPER = HELPER_NAME[:15]

# How each agent shows the panel's icon, answers a wrong password and
# answers being dismissed. Agents differ in all three, and each is driven
# as it behaves.
Ways = collections.namedtuple("Ways", "icon wrong_password dismissed")
IN_THE_DIALOG = "in the dialog"
AS_WINDOW_ICON = "as the dialog's window icon"  # _NET_WM_ICON, which the window manager draws on its frame
# Plasma 6's dialog, outside Plasma (no Plasma platform theme or Kirigami
# style), leaves its icon's place empty and sets no window icon; Xfce's has
# no place for one.
NOWHERE = "nowhere"
ASKS_AGAIN = "says so in the dialog, which asks again"
SAYS_SO_THEN_ASKS_AGAIN = "says so in a window of its own, acknowledged with Enter; the dialog then asks again"
SAYS_SO_AND_REFUSES = "says so in a window of its own, acknowledged with Enter, and ends the request refused"
CLOSES = "closes"
CLOSES_AND_SAYS_SO = "closes and says so in a window of its own, acknowledged with Enter"
WAYS = {
    "lxpolkit": Ways(IN_THE_DIALOG, SAYS_SO_THEN_ASKS_AGAIN, CLOSES),
    "polkit-mate": Ways(IN_THE_DIALOG, ASKS_AGAIN, CLOSES),
    "polkit-gnome": Ways(IN_THE_DIALOG, ASKS_AGAIN, CLOSES),
    "lxqt-policykit": Ways(IN_THE_DIALOG, SAYS_SO_AND_REFUSES, CLOSES_AND_SAYS_SO),
    "polkit-kde": Ways(AS_WINDOW_ICON, ASKS_AGAIN, CLOSES),
    "polkit-kde6": Ways(NOWHERE, ASKS_AGAIN, CLOSES),
    "xfce-polkit": Ways(NOWHERE, ASKS_AGAIN, CLOSES),
}

# What of the system bus is watched: the calls by which polkit asks an
# agent to authenticate, with the action, its message and its icon's name
# as their first three strings; the agent's registration with polkit
# (RegisterAuthenticationAgent...) and polkit's answers to calls.
WATCHED = ["type='method_call',interface='org.freedesktop.PolicyKit1.AuthenticationAgent',"
           "member='BeginAuthentication'",
           "type='method_call',interface='org.freedesktop.PolicyKit1.Authority'",
           "type='method_return'"]


class Requests:
    """What polkit asks the session's agent to show, read off the system bus
    as it passes (dbus-monitor, as root): agents differ in what they let be
    read of their dialogs, the request is the same for all."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "requests.log")
        with open(self.path, "wb") as out:
            self.process = subprocess.Popen(["dbus-monitor", "--system", *WATCHED],
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        # The bus names the monitor before it passes it anything.
        wait_until(lambda: "NameAcquired" in self._text(), "dbus-monitor to listen", timeout=WAIT,
                   seen=self._text)

    def _text(self):
        with open(self.path, errors="replace") as f:
            return f.read()

    def seen(self):
        """(action, message, icon name) of each request so far, oldest first."""
        calls = self._text().split("member=BeginAuthentication")[1:]
        return [tuple(re.findall(r'^\s+string "(.*)"$', call, re.M)[:3]) for call in calls]

    def count(self):
        return len(self.seen())

    def agent_registered(self):
        """Whether polkit has answered an agent's registration: polkit then
        sends it the session's requests. (Not every polkit logs it.)"""
        text = self._text()
        calls = re.findall(r"^method call .* sender=(\S+) -> \S+ serial=(\d+) .*member=RegisterAuthenticationAgent",
                           text, re.M)
        answer = r"^method return .* -> destination={} serial=\d+ reply_serial={}\b"
        return any(re.search(answer.format(re.escape(sender), serial), text, re.M) for sender, serial in calls)

    def after(self, count):
        """The request that follows the first `count`, once it came."""
        return wait_until(lambda: len(self.seen()) > count and self.seen()[count], "polkit to ask the agent",
                          timeout=WAIT, seen=self._text)

    def close(self):
        self.process.terminate()
        self.process.wait()


def declared(action):
    """The action's message and icon's name, as the installed policy declares them to polkit."""
    said = scenarios.must("pkaction", "--verbose", "--action-id", action)
    field = lambda name: re.search(rf"^\s+{name}:\s+(.*)$", said, re.M).group(1).strip()
    return field("message"), field("icon")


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


class Dialog:
    """The agent's dialog window, found by the agent's pid once it shows."""

    def __init__(self, desktop, session):
        self.desktop = desktop
        self.session = session
        self.window = wait_until(lambda: shown_window(desktop, session.agent_pid), "the agent's dialog",
                                 timeout=WAIT)
        self.title = desktop.run("xdotool", "getwindowname", self.window).strip()
        self.typed = None  # how the password was typed, once it was

    def type(self, text, then):
        """Activates the dialog, types `text` as keys over whatever the
        focused field holds, then presses `then`, as a person does once the
        dialog has the keyboard and asks for the password."""
        self.desktop.run("xdotool", "windowactivate", "--sync", self.window, check=True)
        # Named active is not yet focused: keys go where the X input focus is.
        wait_until(lambda: self.desktop.run("xdotool", "getwindowfocus").strip() == self.window,
                   f"the agent's {self.title!r} window to have the keyboard", timeout=WAIT,
                   seen=lambda: self.desktop.run("xdotool", "getwindowfocus").strip())
        if text:
            wait_until(helper_asking, "polkit's helper to ask for the password", timeout=WAIT,
                       seen=lambda: {pid: (processes.process_state(pid), written(pid)) for pid in helpers()})
            self.typed = self._type_until_held(text)
        if then:
            self.desktop.run("xdotool", "key", then, check=True)

    def _type_until_held(self, text):
        """Types `text` once the field takes keys, over what it holds, until
        it holds as many characters as were typed, as a person looks at the
        field and its dots before pressing Enter; returns how it went. An
        agent may empty its field when it takes up the helper's request
        while the first keys arrive (MATE's on testing cut nearly every
        password so), or let its field take no keys for a moment after a
        wrong password (Plasma 6's). Where the field cannot be read (the
        agent is not on the user's accessibility bus) the keys are typed
        once, and that is said."""
        held = []
        whole = (len(text), True)
        for _ in range(TYPINGS):
            wait_until(self._field_takes_keys, f"the agent's {self.title!r} field to take keys", timeout=WAIT,
                       seen=lambda: password_field(self.session))
            self.desktop.run("xdotool", "key", "ctrl+a", check=True)
            self.desktop.run("xdotool", "type", "--delay", "20", text, check=True)
            read = []
            try:  # the keys typed may still be on their way to the agent
                wait_until(lambda: read.append(password_field(self.session)) or read[-1] in (None, whole),
                           "the field to hold the password", timeout=HELD)
            except AssertionError:
                pass
            held.append(read[-1] and read[-1][0])
            if read[-1] in (None, whole):
                break
        else:
            raise AssertionError(f"the agent's {self.title!r} field held {held} characters after each of "
                                 f"{TYPINGS} typings of {len(text)}")
        if held[-1] is None:
            return "its field not read: the agent is not on the user's accessibility bus"
        retyped = "".join(f"{count} of {len(text)} characters, typed again: " for count in held[:-1])
        return f"its field held {retyped}{held[-1]} characters, read by the user's screen reader"

    def _field_takes_keys(self):
        """Whether the field takes keys, where it can be read at all."""
        field = password_field(self.session)
        return field is None or field[1]

    def icon_pixels(self, shot):
        """Saves the dialog's picture as `shot`, and counts its pixels of the
        icon's tile colour: none where the icon is missing or broken."""
        self.desktop.run("import", "-window", self.window, shot, check=True)
        counted = self.desktop.run("convert", shot, "-fill", "black", "+opaque", ICON_TILE, "-fill", "white",
                                   "-opaque", ICON_TILE, "-format", "%[fx:round(mean*w*h)]", "info:", check=True)
        return int(counted)

    def window_icon_pixels(self):
        """Counts the pixels of the icon's tile colour in the dialog's window
        icon (_NET_WM_ICON: its sizes' widths, heights and opaque ARGB pixels)."""
        said = self.desktop.run("xprop", "-id", self.window, "-notype", "32c", "_NET_WM_ICON")
        numbers = [int(number) for number in re.findall(r"\d+", said.partition("=")[2])]
        return numbers.count(0xff000000 | int(ICON_TILE[1:], 16))

    def closed(self, session):
        """Waits until the agent shows this dialog no more."""
        wait_until(lambda: shown_window(self.desktop, session.agent_pid) != self.window,
                   f"the agent's {self.title!r} window to close", timeout=WAIT)


# How often a password is typed into a field that does not hold it whole,
# and how long the keys are given to arrive.
TYPINGS = 3
HELD = 2.0
# The reader runs as the session's user, given its source: the tests'
# files may be readable by root only (a developer's umask).
FIELD_READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "password_field.py")


def password_field(session):
    """The agent's password field as the session user's screen reader reads
    it: (characters it holds, whether it takes keys), None where the agent
    shows none or is not on the accessibility bus."""
    with open(FIELD_READER) as f:
        source = f.read()
    done = subprocess.run(["/usr/bin/python3", "-c", source, str(session.agent_pid)], env=session.view.env,
                          capture_output=True, text=True, timeout=WAIT, **launcher.user_ids())
    assert done.returncode == 0, f"reading the agent's password field failed: {done.stderr[-2000:]}"
    said = done.stdout.split()
    return (int(said[0]), said[1] == "ready") if said else None


def no_dialog_left(desktop, session):
    """Waits until the agent shows no window. A dialog that answered the
    request before may stay on screen for a moment after (MATE's does):
    typed into, it would take the next password nowhere."""
    wait_until(lambda: not shown_window(desktop, session.agent_pid), "the agent's last dialog to close",
               timeout=WAIT)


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
        AppWindow.__init__(self, desktop, self._find_window(desktop))
        seen = []
        self.rows = wait_until(lambda: (seen.append(self.button_rows()) or len(seen[-1]) == 4) and seen[-1],
                               "the four buttons", seen=lambda: seen[-1])

    def commands_running(self):
        return [pid for pid in processes.descendants(self.pid) if processes.is_running(pid)]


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


def refusals():
    """The pids of the agents' helpers that have refused a password so far,
    as PAM logged it: the helper's own words go to the agent's output, or,
    where systemd starts the helper for polkit (polkit 126 on), to the journal."""
    logged = scenarios.run("journalctl", "--no-pager", "-o", "short", "-t", HELPER_NAME)[1]
    return [int(pid) for pid in re.findall(r"\[(\d+)\]: pam_unix\(polkit-1:auth\): authentication failure", logged)]


def close_panel(desktop, session, number, panel_pid):
    window = wait_until(lambda: launcher.x_windows_of(desktop, panel_pid), "the root panel's window", timeout=WAIT)
    desktop.run("wmctrl", "-i", "-c", window[0], check=True)
    return session.wait_for_status(number)


def acknowledged(desktop, session, dialog):
    """The agent's word, in a window of its own, on what became of `dialog`,
    acknowledged with Enter; returns the word's window's title."""
    word = wait_until(lambda: shown_window(desktop, session.agent_pid) not in (None, dialog.window)
                      and Dialog(desktop, session), f"the agent's word after its {dialog.title!r} dialog",
                      timeout=WAIT)
    word.type("", "Return")
    word.closed(session)
    return word.title


def dismissed(desktop, session, agent, dialog):
    """Escape in `dialog`, and the agent's word on it where it gives one
    (WAYS); returns how the agent answered."""
    dialog.type("", "Escape")
    if WAYS[agent].dismissed == CLOSES_AND_SAYS_SO:
        return f"the dialog closed, the agent said so in a window {acknowledged(desktop, session, dialog)!r}"
    dialog.closed(session)
    return "the dialog closed"


def icon_shown(dialog, agent, shot):
    """Where the agent shows the panel's icon (WAYS), the count of its
    tile's pixels there, once drawn (a dialog is mapped before it is drawn);
    the dialog's picture is kept as `shot`."""
    where = WAYS[agent].icon
    if where == NOWHERE:
        dialog.icon_pixels(shot)
        return f"no icon: this agent shows none here (picture {shot})"
    count = dialog.window_icon_pixels if where == AS_WINDOW_ICON else lambda: dialog.icon_pixels(shot)
    pixels = wait_until(count, f"a pixel of the icon's colour {where}", timeout=WAIT,
                        seen=lambda: f"none; the dialog's picture: {shot}")
    dialog.icon_pixels(shot)
    return f"{pixels} pixels of the icon's colour {where} (picture {shot})"


def with_password(desktop, session, agent, line):
    """The dialog shows the action's message and the icon; the password
    opens the panel as root, whose KILL kills Apache."""
    scenarios.must("systemctl", "reset-failed", scenarios.UNIT)
    asked = session.requests.count()
    number = session.launch(line)
    dialog = Dialog(desktop, session)
    action, message, icon_name = session.requests.after(asked)
    assert (action, (message, icon_name)) == (launcher.ACTION, declared(launcher.ACTION)), \
        f"dialog {agent}: polkit asked the agent for {action}: {message!r}, icon {icon_name!r}"
    icon = icon_shown(dialog, agent, os.path.join(SCREENSHOTS, f"dialog-{agent}.png"))
    dialog.type(ADMIN_PASSWORD, "Return")
    pid = panel_of(session, number)
    launcher.check_root(pid)
    panel = DialogPanel(desktop, pid, os.path.join(session.dir, f"{number}.log"))
    killed_from = scenarios.state()
    scenarios.root_kill(panel)
    after = scenarios.state()
    status = close_panel(desktop, session, number, pid)
    print(f"dialog {agent}: launch {line!r} with sh -c in {USER}'s session ({session.session}): the dialog "
          f"{dialog.title!r} showed, asked by polkit to show {message!r} with the icon {icon_name!r}, with "
          f"{icon}; {ADMIN}'s password typed ({dialog.typed}) and Enter pressed: quorvane ran as uid 0 (pid {pid}); "
          f"KILL killed "
          f"apache2 (MainPID {killed_from['MainPID']} -> {after['MainPID']}, "
          f"NRestarts {killed_from['NRestarts']} -> {after['NRestarts']}); closed, the launch ended with {status}",
          flush=True)


def ended_refused(session, agent, number, left_before, before, how):
    """The launch `number` ended refused: pkexec's status and words; no
    panel, nothing of the user's left, the server untouched."""
    status = session.wait_for_status(number)
    said = " | ".join(session.said(number).split("\n")).strip(" |")
    # The agent's own helpers (GTK's sandboxed image loaders drawing the
    # dialog's icon) are the agent's, not left by the launch.
    agents_own = set(processes.descendants(session.agent_pid))
    left = [processes.process_name(pid) for pid in set(launcher.users_processes()) - left_before - agents_own]
    assert status in (126, 127), f"dialog {agent}: {how}, pkexec ended with {status}: {said}"
    assert not launcher.panels_running(), f"dialog {agent}: {how}, quorvane runs"
    assert not left, f"dialog {agent}: {how}, processes of {USER} left running: {left}"
    assert scenarios.state() == before, f"dialog {agent}: {how}, the server changed"
    return status, said


def cancelled(desktop, session, agent, line):
    """Escape: pkexec refuses, nothing starts, nothing of the user's is left."""
    before = scenarios.state()
    left_before = set(launcher.users_processes())
    number = session.launch(line)
    answer = dismissed(desktop, session, agent, Dialog(desktop, session))
    status, said = ended_refused(session, agent, number, left_before, before, "cancelled")
    print(f"dialog {agent}: cancelled with Escape ({answer}): pkexec ended with {status}, printed: {said!r}; "
          f"no quorvane, nothing left running", flush=True)


def helpers():
    """The helpers running: the agent's children, or systemd's where it starts them for polkit."""
    return set(processes_named(HELPER))


def written(pid):
    """The bytes the process has written so far (/proc/PID/io's wchar), or 0."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return int(re.search(r"^wchar: (\d+)$", f.read(), re.M).group(1))
    except (FileNotFoundError, ProcessLookupError, AttributeError):
        return 0


def asking(helper):
    """Whether the helper has asked the agent for the password and waits
    for it. It first waits for the agent's word of the request, writing
    nothing; its first words are PAM's prompt. An agent may show its dialog
    before (MATE's, Plasma 6's): keys typed then go nowhere, and a password
    typed then arrives cut."""
    return processes.process_state(helper) == "S" and written(helper) > 0


def helper_asking():
    """Whether a helper has asked for the password (or, having refused one,
    sleeps: asking_again tells the two apart)."""
    return any(asking(pid) for pid in helpers())


def asking_again(session, helpers_before):
    """Waits until a new helper, started for the next attempt, asks for a
    password: the dialog takes one again from then on. (The one that
    refused sleeps too, for PAM's delay after a failure.)"""
    def asking_now():
        if helpers() & helpers_before:  # the one that refused has not ended yet
            return False
        new = [pid for pid in helpers() if asking(pid)]
        return new and new[0]
    wait_until(asking_now, "the agent to ask for the password again", timeout=WAIT,
               seen=lambda: session.read("agent.log"))


def wrong_then_right(desktop, session, agent, line):
    """A wrong password is refused, as the agent does it (WAYS); then the
    right one opens the panel: in the same request where the agent asks
    again, in a new launch where the agent ended the request refused."""
    manner = WAYS[agent].wrong_password
    refused = len(refusals())
    before = scenarios.state()
    left_before = set(launcher.users_processes())
    number = session.launch(line)
    first = Dialog(desktop, session)
    first.type("not the password", "Return")
    # The helper that was given the wrong password; the agent starts
    # another once it has ended.
    refusing = helpers()
    wait_until(lambda: len(refusals()) > refused, "the agent to refuse the wrong password", timeout=WAIT,
               seen=lambda: session.read("agent.log"))
    how = "said so in the dialog"
    if manner in (SAYS_SO_THEN_ASKS_AGAIN, SAYS_SO_AND_REFUSES):
        how = f"said so in a window {acknowledged(desktop, session, first)!r}, acknowledged with Enter"
    if manner == SAYS_SO_AND_REFUSES:
        status, said = ended_refused(session, agent, number, left_before, before, "after one wrong password")
        how += f"; the request ended: pkexec ended with {status}, printed {said!r}; launched again"
        number = session.launch(line)
        again = Dialog(desktop, session)
    else:
        asking_again(session, refusing | set(refusals()))
        assert session.status(number) is None, f"dialog {agent}: pkexec ended after one wrong password"
        again = first
    again.type(ADMIN_PASSWORD, "Return")
    pid = panel_of(session, number)
    launcher.check_root(pid)
    status = close_panel(desktop, session, number, pid)
    print(f"dialog {agent}: a wrong password refused ({len(refusals()) - refused} refusal(s) in the "
          f"journal); the agent {how}; the dialog {again.title!r} asked, {ADMIN}'s password then ({again.typed}): "
          f"quorvane ran as uid 0 (pid {pid}); closed, the launch ended with {status}", flush=True)


# The ordinary entry, the panel as the session's user.

def ordinary_panel(desktop, session):
    """Starts the panel in the session, as its user; returns it and its launch's number."""
    number = session.launch(f"exec {scenarios.PROGRAM}")
    pid = wait_until(lambda: processes.process_name(session.shell_pid(number)) == "quorvane"
                     and session.shell_pid(number), "the ordinary panel to start", timeout=WAIT)
    return DialogPanel(desktop, pid, os.path.join(session.dir, f"{number}.log"), user=USER), number


def asked_by_click(desktop, session, agent, panel, button):
    """Clicks `button`: the agent's dialog must come, polkit having asked it
    for the unit with systemd's message; returns the dialog and the message."""
    no_dialog_left(desktop, session)
    asked = session.requests.count()
    panel.click_only(button)
    action, message, _ = session.requests.after(asked)
    dialog = Dialog(desktop, session)
    assert scenarios.UNIT in message, f"dialog {agent}: {button} made polkit ask for {action}: {message!r}"
    return dialog, message


# What the password lets each button do: what the box reads then, and the server's state it leads to.
ACTED = {
    "Stop": (STOP_DONE, lambda before: scenarios.wait_for_server(False, "the server to be down after Stop")),
    "Start": (START_FIRST, lambda before: scenarios.wait_for_server(True, "the server to answer after Start")),
    "Restart": (RESTART_DONE, lambda before: scenarios.wait_for_server(
        True, "the server to answer after Restart", new_main_pid_after=before)),
}


def ordinary_with_password(desktop, session, agent, panel):
    """Stop, Start and Restart, each asking at its click, act with the password."""
    for button, (expected, reached) in ACTED.items():
        before = scenarios.state()
        dialog, message = asked_by_click(desktop, session, agent, panel, button)
        dialog.type(ADMIN_PASSWORD, "Return")
        dialog.closed(session)
        panel.shows(button, expected)
        after = reached(before)
        wait_until(lambda: not panel.commands_running(), f"{button}'s command to end", timeout=WAIT,
                   seen=panel.commands_running)
        print(f"dialog {agent}: the ordinary entry's {button} as {USER}: the dialog {dialog.title!r} asked, "
              f"polkit asking {message!r}; {ADMIN}'s password ({dialog.typed}): the box read {expected!r}; "
              f"apache2 "
              f"{after['active']} (MainPID {before['MainPID']} -> {after['MainPID']})", flush=True)


def refused_in_session(desktop, session, agent, command):
    """`command` run in the session as the panel runs it, its dialog
    dismissed with Escape: its exit status and words."""
    no_dialog_left(desktop, session)
    asked = session.requests.count()
    number = session.launch(shlex.join(command))
    session.requests.after(asked)
    dismissed(desktop, session, agent, Dialog(desktop, session))
    return session.wait_for_status(number), session.printed(number)


def ordinary_cancelled(desktop, session, agent, panel):
    """Stop, Start and Restart, each asking at its click, dismissed: the box
    shows what systemctl shows refused the same way; nothing changes."""
    for button in ACTED:
        command, form = scenarios.COMMANDS[button]
        scenarios.wait_for_server(True, f"the server to run before {button}")
        before = scenarios.state()
        status, words = refused_in_session(desktop, session, agent, command)
        expected = form(status, words)
        dialog, message = asked_by_click(desktop, session, agent, panel, button)
        answer = dismissed(desktop, session, agent, dialog)
        panel.shows(button, expected)
        wait_until(lambda: not panel.commands_running(), f"{button}'s command to end", timeout=WAIT,
                   seen=panel.commands_running)
        assert scenarios.state() == before, f"dialog {agent}: {button} dismissed, the server changed"
        print(f"dialog {agent}: the ordinary entry's {button} as {USER}, polkit asking {message!r}, dismissed "
              f"with Escape ({answer}): the box read {expected!r} ({shlex.join(command)} in the session, dismissed the "
              f"same way: exit status {status}, printed {words!r}); apache2 unchanged", flush=True)


def ordinary_kill(desktop, session, agent, panel):
    """KILL asks nothing and shows the kernel's refusal, as killall as the user gets it."""
    command, form = scenarios.COMMANDS["KILL"]
    before, processes = scenarios.state(), scenarios.apache_processes()
    status, words = scenarios.run(*command, user=USER)
    asked = session.requests.count()
    expected = form(status, words)
    panel.press("KILL", expected)
    wait_until(lambda: not panel.commands_running(), "KILL's command to end", timeout=WAIT,
               seen=panel.commands_running)
    assert session.requests.count() == asked and not shown_window(desktop, session.agent_pid), \
        f"dialog {agent}: KILL as {USER} made polkit ask the agent"
    assert scenarios.state() == before and scenarios.apache_processes() == processes, \
        f"dialog {agent}: KILL as {USER} changed the server"
    print(f"dialog {agent}: the ordinary entry's KILL as {USER}: no dialog, polkit not asked; the box read "
          f"{expected!r} ({shlex.join(command)} as {USER}: exit status {status})", flush=True)


def ordinary_entry(desktop, session, agent, _line):
    """The ordinary entry in the same session: each click that needs polkit
    brings up the agent's dialog, again at every click."""
    scenarios.forget_earlier_starts()
    panel, number = ordinary_panel(desktop, session)
    try:
        for part in (ordinary_with_password, ordinary_cancelled, ordinary_kill):
            part(desktop, session, agent, panel)
    finally:
        close_panel(desktop, session, number, panel.pid)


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
    return [pid for pid in processes.descendants(1) if processes.process_name(pid) == name and processes.is_running(pid)]


def describe(pid):
    return f"{processes.process_name(pid) or 'gone'} (pid {pid})"


def launched_once(desktop, session, line):
    """Launches `line` and answers a dialog if one comes; returns what was
    seen: whether a dialog asked, pkexec's parent while it asked (or ran),
    whether the panel ran as root, and what the launch printed."""
    no_dialog_left(desktop, session)
    before = set(launcher.users_processes())
    asked = session.requests.count()
    number = session.launch(line)
    parents = []

    def settled():
        for pkexec in processes_named("pkexec"):
            parents.append(describe(processes.parent_of(pkexec)))
        if session.requests.count() > asked and shown_window(desktop, session.agent_pid):
            return "asked"
        if processes_named("quorvane"):
            return "opened without asking"
        # GIO's and KDE's launchers end before what they start has run:
        # nothing opened once no process the launch started is left.
        if session.status(number) is not None and not set(launcher.users_processes()) - before:
            return "nothing opened"
        return None
    seen = wait_until(settled, "a dialog, the panel or the launch's end", timeout=WAIT,
                      seen=lambda: session.said(number))
    if seen == "asked":  # the password typed, and how
        dialog = Dialog(desktop, session)
        dialog.type(ADMIN_PASSWORD, "Return")
        seen = f"asked ({dialog.typed})"
        dialog.closed(session)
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
        assert first[2] and second[2], f"dialog {agent}: through {name} the panel did not open: {first}, {second}"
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
    launcher.screen_reader(session.view, pid, named, f"an X session, through {agent}'s dialog (openbox, the "
                           "accessibility bus started from at-spi2-core's autostart entry, as GNOME and Plasma "
                           "start it, and named on the display)")
    close_panel(desktop, session, number, pid)


PARTS = [with_password, cancelled, wrong_then_right, ordinary_entry, through_launchers]


def try_agent(release, agent, program, first):
    # The ordinary panel grows to show systemctl's longest line whole (see scenarios.SCREEN).
    with Desktop(screen=scenarios.SCREEN) as desktop:
        session = SeatSession(desktop, program)
        try:
            line = launcher.exec_line()[0]
            # The screen reader is measured once, in front of the first agent.
            not_tried = agents.NOT_TRIED.get((release, agent), {})
            for part in PARTS + ([screen_reader] if first else []):
                if part.__name__ in not_tried:
                    print(f"dialog {agent}: {part.__name__} NOT TRIED on {release}: "
                          f"{not_tried[part.__name__]}", flush=True)
                    continue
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
    for number, (agent, package, file_name) in enumerate(chosen):
        every_step = agents.NOT_TRIED.get((release, agent), {}).get(agents.EVERY_STEP)
        if every_step:
            print(f"dialog {agent}: NOT TRIED on {release}: {every_step}", flush=True)
            continue
        program = agents.program(package, file_name)
        assert program and os.access(program, os.X_OK), f"dialog {agent}: package {package} holds no {file_name}"
        try_agent(release, agent, program, first=number == 0)
    print("dialogs: every agent tried passed", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(*sys.argv[2:])
    else:
        main(*sys.argv[1:])
