"""The administrator's launcher of the installed package, run as a person
runs it from the menu, inside a booted Debian container with the real polkit,
pkexec, systemd and Apache.

Its Exec line is read from the installed desktop entry and run by an
ordinary user, whose desktop would start it with the session's variables:
- authorised by a polkit rule for the package's action, the panel runs as
  root, and its four buttons act on the real Apache with the texts they
  have as root; closed from the window manager, the launcher ends with 0;
- without a rule, the user's authentication agent (pkttyagent, in place of
  the desktop's dialog) given an administrator's password opens it too;
- without a rule and without an agent, with the agent given a wrong
  password, and with a rule that forbids it, pkexec refuses: nothing
  starts, nothing is left running;
- in the user's own Wayland sessions (mutter, and kwin_wayland), started
  as GNOME's and Plasma's sessions start them for a user's programs (the
  accessibility bus up before the compositor; Xwayland set up as each
  desktop sets it up, see UsersMutter and UsersKwin), the root panel opens
  through the compositor's Xwayland at 400 x 400; whether the user's screen
  reader reaches it is measured there.

Run inside the container as root with Debian's /usr/bin/python3, the test
modules on PYTHONPATH (booted.py sets it): python3 launcher.py [PART...], every part of PARTS by default. Prints the
lines to quote: "launcher authorised: ...", "launcher authorised by an
agent: ...", "launcher refused: ...",
"launcher on mutter: ...", "launcher on kwin: ...", "session, ...: ...",
"screen reader, ...: ...", "screen reader table: ..."."""

import configparser
import fcntl
import os
import pwd
import re
import shlex
import select
import shutil
import socket
import subprocess
import sys
import termios
import time

sys.dont_write_bytecode = True
import accessibility_lookup  # noqa: E402
import polkit_ending  # noqa: E402
import scenarios  # noqa: E402
import processes  # noqa: E402
import sessions  # noqa: E402
import texts  # noqa: E402
from panel import x_windows_of  # noqa: E402
from windows import AppWindow  # noqa: E402
import procfs  # noqa: E402
import wayland  # noqa: E402
from sessions import Desktop  # noqa: E402
from waiting import wait_until  # noqa: E402
from texts import BUTTONS  # noqa: E402
from wayland import named_accessibility_bus  # noqa: E402

LAUNCHER = "/usr/share/applications/quorvane-admin.desktop"
ACTION = "org.quorvane.quorvane.run-as-root"
USER = "deskuser"  # an ordinary user, in no group that grants anything
RULE = "/etc/polkit-1/rules.d/40-quorvane-test-launcher.rules"
RULE_TEXT = f"""polkit.addRule(function(action, subject) {{
    if (action.id == "{ACTION}" && subject.user == "{USER}") {{
        return polkit.Result.YES;
    }}
}});
"""
SIDE = 400
WAIT = scenarios.WAIT


def exec_line():
    """The launcher's Exec line, as written, and as the argument vector a
    desktop runs (it has no field codes to expand)."""
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    with open(LAUNCHER) as f:
        entry.read_file(f)
    line = entry["Desktop Entry"]["Exec"]
    assert "%" not in line, f"the Exec line has field codes to expand: {line!r}"
    return line, shlex.split(line)


def user_ids():
    entry = pwd.getpwnam(USER)
    return dict(user=entry.pw_uid, group=entry.pw_gid, extra_groups=os.getgrouplist(USER, entry.pw_gid))


def set_up_user():
    if scenarios.run("id", USER)[0] != 0:
        scenarios.must("useradd", "--create-home", USER)


def rule(result):
    """The polkit rule for the action and USER, returning `result`
    ("YES", "NO"), or none if None. When that changes the rules, polkit is
    restarted, so that it has read them before the launcher runs; its
    failed state is reset first, for systemd refuses a sixth start within
    ten seconds, and the parts change the rules that often."""
    wanted = RULE_TEXT.replace("YES", result) if result else None
    try:
        with open(RULE) as f:
            present = f.read()
    except FileNotFoundError:
        present = None
    if present == wanted:
        return
    if wanted:
        with open(RULE, "w") as f:
            f.write(wanted)
    else:
        os.remove(RULE)
    scenarios.run("systemctl", "reset-failed", "polkit.service")  # refused, harmlessly, if it never ran
    scenarios.must("systemctl", "restart", "polkit.service")


def allow(allowed):
    rule("YES" if allowed else None)


def uids(pid):
    """The real, effective, saved and file-system uids of a process, or None if it is gone."""
    status = procfs.status(pid)
    return status["Uid"].split() if status else None


def users_processes():
    """The processes running with USER's real uid."""
    uid = str(pwd.getpwnam(USER).pw_uid)
    return [pid for pid in processes.descendants(1) if (uids(pid) or [None])[0] == uid and processes.is_running(pid)]


def panels_running():
    return processes.processes_named("quorvane")


class Launched:
    """The launcher's Exec line run by USER, as the user's desktop runs it,
    with the variables of the user's session (pkexec keeps DISPLAY and
    XAUTHORITY of them): `process` becomes the entry's script, pkexec's
    parent, which pkexec acts for. Once pkexec has replaced itself with the
    program, `pid` is the panel's."""

    def __init__(self, session_env, log_path, gated=False):
        self.gated = gated
        self.line, argv = exec_line()
        entry = pwd.getpwnam(USER)
        env = {name: value for name, value in session_env.items()
               if name in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                           "DBUS_SESSION_BUS_ADDRESS", "LC_ALL")}
        env.update(PATH=scenarios.PATH, HOME=entry.pw_dir, USER=USER, LOGNAME=USER)
        self.log_path = log_path
        # Gated, it waits for go() before it runs the line.
        script = ('read go; ' if gated else '') + 'exec "$@"'
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(["sh", "-c", script, "launcher", *argv], env=env, cwd=entry.pw_dir,
                                            stdin=subprocess.PIPE if gated else subprocess.DEVNULL, stdout=log,
                                            stderr=log, **user_ids())
        self.started = time.monotonic()

    def go(self):
        self.process.stdin.write(b"go\n")
        self.process.stdin.close()
        self.started = time.monotonic()

    def said(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def child(self):
        children = [pid for pid in processes.descendants(self.process.pid) if processes.parent_of(pid) == self.process.pid]
        return children[0] if children else None

    def wait_for_panel(self):
        """The panel's pid, once the launcher's child has become quorvane."""
        def panel():
            if self.process.poll() is not None:
                raise AssertionError(f"the launcher ended ({self.process.returncode}) before the panel ran; "
                                     f"it printed:\n{self.said()}")
            pid = self.child()
            return pid if pid and processes.process_name(pid) == "quorvane" else None
        self.pid = wait_until(panel, "pkexec to start quorvane", timeout=WAIT)
        return self.pid

    def wait_for_end(self):
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the launcher still running {WAIT:g} s later; it printed:\n{self.said()}") from None


class Agent:
    """polkit's text authentication agent, pkttyagent, run by USER on a
    terminal for one process, as the desktop's agent serves the user's
    session: it asks for an administrator's password on the terminal, which
    this test reads and types into. What it shows is kept in `shown`."""

    def __init__(self, pid):
        self.terminal, user_end = os.openpty()
        os.set_blocking(self.terminal, False)
        registered, writable = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["pkttyagent", "--process", str(pid), "--notify-fd", str(writable)],
                env={"PATH": scenarios.PATH, "LC_ALL": "C.UTF-8", "TERM": "dumb", "HOME": pwd.getpwnam(USER).pw_dir},
                stdin=user_end, stdout=user_end, stderr=user_end, pass_fds=(writable,), start_new_session=True,
                preexec_fn=take_terminal, **user_ids())
        finally:
            os.close(user_end)
            os.close(writable)
        self.shown = ""
        try:
            # pkttyagent closes the descriptor once it is registered.
            wait_until(lambda: self._closed(registered), "pkttyagent to register", timeout=WAIT, seen=self.read)
        finally:
            os.close(registered)

    def _closed(self, fd):
        if self.process.poll() is not None:
            raise AssertionError(f"pkttyagent ended ({self.process.returncode}): {self.read()}")
        return select.select([fd], [], [], 0)[0] and not os.read(fd, 1)

    def read(self):
        try:
            while chunk := os.read(self.terminal, 4096):
                self.shown += chunk.decode(errors="replace")
        except (BlockingIOError, OSError):
            pass  # nothing more now
        return self.shown

    def answer(self, prompt, line):
        wait_until(lambda: prompt in self.read(), f"pkttyagent to ask {prompt!r}", timeout=WAIT, seen=self.read)
        os.write(self.terminal, line.encode() + b"\n")

    def stop(self):
        self.read()
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=WAIT)
        os.close(self.terminal)


def take_terminal():
    """In the child, a session leader by now: its standard input becomes its controlling terminal."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def check_root(pid):
    ids = uids(pid)
    assert ids == ["0"] * 4, f"quorvane (pid {pid}) runs with uids {ids}, not as root"


def close_and_wait(desktop, window, launched):
    """Closes the window as the window manager's close button does; the
    panel, and with it the launcher, ends with status 0."""
    desktop.run("wmctrl", "-i", "-c", window, check=True)
    status = launched.wait_for_end()
    assert status == 0, f"the launcher ended with {status} after the window was closed:\n{launched.said()}"
    return status


class LaunchedPanel(scenarios.InstalledPanel):
    """The panel as the launcher started it, driven as scenarios.py drives
    the installed program as root."""

    def __init__(self, desktop):
        self.stand_ins = None
        self.launched = Launched(desktop.env, os.path.join(desktop.dir, "launcher.log"))
        self.process = self.launched.process
        self.out_path = self.err_path = self.launched.log_path
        started = time.monotonic()
        self.pid = self.launched.wait_for_panel()
        check_root(self.pid)
        window = self._find_window(desktop)
        self.user = "root"
        print(f"the window of quorvane (as root, through the launcher) shown after "
              f"{time.monotonic() - started:.2f} s", flush=True)
        self._shown(desktop, window)

    def commands_running(self):
        return [pid for pid in processes.descendants(self.pid) if processes.is_running(pid)]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()  # the user's process; the root panel goes with the session
            self.process.wait()


# The parts.

def authorised():
    """(a) The rule lets USER run the action: the panel runs as root and its
    buttons act on the real Apache."""
    allow(True)
    # Start, Restart and the restart after KILL come within seconds of the
    # scenarios' own starts: systemd's start limit (five in ten seconds)
    # would leave apache2 failed after KILL. Its counter starts again here.
    scenarios.must("systemctl", "reset-failed", scenarios.UNIT)
    with Desktop() as desktop:
        panel = LaunchedPanel(desktop)
        try:
            before = scenarios.state()
            scenarios.root_stop(panel)
            scenarios.root_start(panel)
            scenarios.root_restart(panel)
            killed_from = scenarios.state()
            scenarios.root_kill(panel)
            after = scenarios.state()
            status = close_and_wait(desktop, panel.window, panel.launched)
            said = panel.launched.said()
        except BaseException:
            scenarios.print_logs(desktop)
            raise
        finally:
            panel.close()
    print(f"launcher authorised: Exec={panel.launched.line!r} run by {USER} with a polkit rule for {ACTION}: "
          f"quorvane ran as uid 0 (pid {panel.pid}); Stop, Start, Restart and KILL acted as root "
          f"(MainPID {before['MainPID']} -> {killed_from['MainPID']} by Restart -> {after['MainPID']} by KILL, "
          f"NRestarts {killed_from['NRestarts']} -> {after['NRestarts']}); closed from the window manager, "
          f"the launcher ended with {status}", flush=True)
    print(f"--- what the launcher printed:\n{said}--- end", flush=True)


ADMIN = "keyholder"  # an administrator as polkit knows them on Debian: a member of the group sudo
ADMIN_PASSWORD = "the keyholder's password"


def set_up_administrator():
    if scenarios.run("id", ADMIN)[0] != 0:
        scenarios.must("useradd", "--create-home", "--groups", "sudo", ADMIN)
        done = subprocess.run(["chpasswd"], input=f"{ADMIN}:{ADMIN_PASSWORD}\n".encode(), capture_output=True)
        assert done.returncode == 0, f"chpasswd: {done.stderr.decode(errors='replace')}"


def authorised_by_agent():
    """(a) Without a rule, with an authentication agent in the user's
    session: the administrator's password, given where the agent asks for
    it, opens the panel as root."""
    allow(False)
    set_up_administrator()
    with Desktop() as desktop:
        launched = Launched(desktop.env, os.path.join(desktop.dir, "launcher.log"), gated=True)
        agent = Agent(launched.process.pid)
        try:
            launched.go()
            agent.answer("Password:", ADMIN_PASSWORD)
            pid = launched.wait_for_panel()
            check_root(pid)
            found = wait_until(lambda: desktop.find_windows(texts.window_title_pattern()),
                               "the root panel's window", timeout=WAIT)
            size = AppWindow(desktop, found[0]).size()
            status = close_and_wait(desktop, found[0], launched)
        except BaseException:
            print(f"--- pkttyagent showed:\n{agent.read()}--- end\n--- the launcher printed:\n{launched.said()}--- end",
                  flush=True)
            raise
        finally:
            agent.stop()
    asked = " | ".join(line.strip() for line in without_escapes(agent.shown).splitlines() if line.strip())
    print(f"launcher authorised by an agent: Exec={launched.line!r} run by {USER}, no rule, pkttyagent as "
          f"{USER}'s agent showed: {asked}; given {ADMIN}'s password ({ADMIN} in group sudo), quorvane ran as "
          f"uid 0 (pid {pid}), window {size[0]} x {size[1]}; closed, the launcher ended with {status}", flush=True)


# How pkexec is refused: (what is in place, the polkit rule's result or
# None, the password the user's agent is given or None for no agent, what
# pkexec says then). Without a rule the action asks for a password; with no
# agent in the session and no terminal for pkexec's own, nobody can give it.
REFUSALS = [
    ("without a rule and without an authentication agent", None, None, "authentication agent"),
    ("without a rule, the agent given a wrong password", None, "not the password", "Not authorized"),
    ("with a rule that forbids it", "NO", None, "Not authorized"),
]


def without_escapes(text):
    """What a terminal shows, without its colour codes."""
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def refused():
    """(b) Refused: nothing starts and nothing is left running. Each way
    is tried again if polkitd ended meanwhile (polkit_ending); its rule
    is set before, as setting one restarts polkitd."""
    for how, result, password, words in REFUSALS:
        rule(result)
        polkit_ending.again_if_ended(f"launcher refused {how}", lambda: refused_so(how, password, words))


def refused_so(how, password, words):
    before = scenarios.state()
    apache = scenarios.apache_processes()
    with Desktop() as desktop:
        status, seconds, said, line = refusal(desktop, password)
        left = users_processes()
        windows = desktop.run("xdotool", "search", "--name", texts.window_title_pattern()).split()
    assert status in (126, 127), f"{how}: pkexec ended with {status}, not 126 or 127; it printed:\n{said}"
    assert words in said, f"{how}: pkexec did not say {words!r}:\n{said}"
    assert not windows, f"{how}: a panel window appeared: {windows}"
    assert not panels_running(), f"{how}: quorvane runs: {panels_running()}"
    assert not left, f"{how}: processes of {USER} left running: {[processes.process_name(p) for p in left]}"
    assert scenarios.state() == before and scenarios.apache_processes() == apache, f"{how}: the server changed"
    printed = " | ".join(line for line in said.splitlines() if line.strip())
    print(f"launcher refused: Exec={line!r} run by {USER} {how}: pkexec exit status {status} "
          f"after {seconds:.2f} s, printed: {printed}; no quorvane started, no window, nothing left running",
          flush=True)


def refusal(desktop, password):
    """Runs the launcher until it ends, with an agent given `password` if
    any; returns (its exit status, seconds, what pkexec and the agent
    printed, the Exec line)."""
    launched = Launched(desktop.env, os.path.join(desktop.dir, "launcher.log"), gated=password is not None)
    if password is None:
        status = launched.wait_for_end()
        return status, time.monotonic() - launched.started, launched.said(), launched.line
    agent = Agent(launched.process.pid)
    try:
        launched.go()
        agent.answer("Password:", password)
        status = launched.wait_for_end()
    finally:
        agent.stop()
    said = without_escapes(agent.shown) + launched.said()
    return status, time.monotonic() - launched.started, said, launched.line


class UsersSession:
    """A compositor's session run by USER, not by root: the session's
    directories are the user's, and the compositor, its bus and its
    Xwayland run with the user's ids. Root stays the test, which reads the
    user's X cookie and ends every process of the session."""

    def _start_programs(self):
        entry = pwd.getpwnam(USER)
        for path in (self.dir, self.env["XDG_RUNTIME_DIR"]):
            os.chown(path, entry.pw_uid, entry.pw_gid)
        self.env.update(USER=USER, LOGNAME=USER)
        super()._start_programs()

    def user_ids(self):
        return user_ids()

    def _spawn(self, argv, **options):
        return super()._spawn(argv, **options, **self.user_ids())


class UsersMutter(UsersSession, wayland.Mutter):
    """GNOME's compositor as GNOME's session has it for a user's programs:
    the accessibility bus up before it, and once its Xwayland is up, what
    gnome-settings-daemon does for Xwayland, done by the test (the scripts
    of Xwayland-session.d); no gnome-shell, no gnome-settings-daemon (see
    DIFFERS)."""

    name = "mutter"
    desktop = "GNOME"
    xwayland_scripts = wayland.SETTINGS_DAEMON
    DIFFERS = ("bare mutter --headless in place of gnome-shell, and no gnome-settings-daemon: of what those two "
               "do before a user's program starts, only the Xwayland set-up reaches an X client run as root, and "
               "the test does it as gnome-settings-daemon does; the two would add 176 packages (296 MiB) to "
               "Debian 13's root for that one root window property, and gnome-shell 48 sets Xwayland up only as "
               "a systemd user unit of a whole GNOME session")


def reserve_x_display():
    """As kwin_wayland_wrapper does for kwin: a free X display number, its
    lock file (naming this process) and its listening sockets, in the file
    system and abstract; kwin hands them to its Xwayland. Returns (number,
    the sockets, the files made); release_x_display() undoes it."""
    for number in range(1, 100):
        lock = f"/tmp/.X{number}-lock"
        path = f"{sessions.X_SOCKETS}/X{number}"
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            continue
        with os.fdopen(fd, "w") as f:
            f.write(f"{os.getpid():>10}\n")
        if os.path.exists(path):
            os.remove(lock)
            continue
        sockets = []
        for address in (path, "\0" + path):
            listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listening.bind(address)
            listening.listen(64)
            sockets.append(listening)
        os.chmod(path, 0o777)
        return number, sockets, [path, lock]
    raise AssertionError("no free X display number from 1 to 99")


def release_x_display(sockets, files):
    for listening in sockets:
        listening.close()
    sessions.remove_files(files)


class UsersKwin(UsersSession, wayland.Compositor):
    """kwin_wayland on its virtual backend with Xwayland. Its binary carries
    a file capability (cap_sys_resource) that a container may refuse to
    execute; a copy without it runs. kwin tells the programs it starts the
    display and the cookie of its Xwayland: its one program here says them."""

    name = "kwin"
    desktop = "Plasma"
    program = "kwin_wayland"
    xwayland_scripts = wayland.COMPOSITOR
    DIFFERS = ("the release's own kwin_wayland on its virtual backend, without plasmashell, ksmserver or "
               "kwin_wayland_wrapper (whose work for Xwayland the test does: the display's sockets and cookie)")
    x_display_said = r"kwin's X: DISPLAY=(:\d+) XAUTHORITY=(\S*)"

    def command(self):
        copy = os.path.join(self.dir, "kwin_wayland")
        shutil.copy(shutil.which(self.program), copy)  # the mode, not the capability
        number, self._x_listening, self._x_files = reserve_x_display()
        say = 'echo "kwin\'s X: DISPLAY=$DISPLAY XAUTHORITY=${XAUTHORITY-}"; exec sleep infinity'
        fds = [option for listening in self._x_listening for option in ("--xwayland-fd", str(listening.fileno()))]
        return [copy, "--virtual", "--xwayland", *fds, "--xwayland-display", f":{number}",
                "--xwayland-xauthority", self._cookie_file(), "--width", str(wayland.SCREEN[0]),
                "--height", str(wayland.SCREEN[1]), "--socket", self.socket, f"sh -c {shlex.quote(say)}"]

    def _spawn(self, argv, **options):
        if argv[0].endswith("/kwin_wayland"):
            options["pass_fds"] = [listening.fileno() for listening in self._x_listening]
        return super()._spawn(argv, **options)

    def _cookie_file(self):
        """The X cookie that Plasma's kwin_wayland_wrapper makes for kwin (the
        wrapper runs the installed binary, which cannot run here): one
        MIT-MAGIC-COOKIE-1 entry, in the user's runtime directory. Without it
        kwin's Xwayland lets in the user's own clients only, not root's."""
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], "xauth_quorvane")
        field = lambda data: len(data).to_bytes(2, "big") + data
        # Any address, any display (an empty number): Xwayland takes the
        # cookie from the file it is given, the clients find it for any display.
        entry = (0xFFFF).to_bytes(2, "big") + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1") \
            + field(os.urandom(16))
        owner = pwd.getpwnam(USER)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(entry)
        os.chown(path, owner.pw_uid, owner.pw_gid)
        return path

    def __exit__(self, *exc):
        try:
            return super().__exit__(*exc)
        finally:
            if hasattr(self, "_x_listening"):
                release_x_display(self._x_listening, self._x_files)

    def _start_programs(self):
        super()._start_programs()
        said = re.search(self.x_display_said, self.said())
        if said.group(2):
            self.env["XAUTHORITY"] = said.group(2)

    def x_ready(self):
        try:
            super().x_ready()
        except AssertionError as error:
            xwayland = [" ".join(procfs.command_line(pid) or ["(ended)"])
                        for pid in processes.descendants(self.compositor.pid) if processes.process_name(pid) == "Xwayland"]
            done = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, capture_output=True,
                                  text=True, timeout=WAIT)
            raise AssertionError(f"{error}\nXwayland: {xwayland}; XAUTHORITY={self.env.get('XAUTHORITY')}; "
                                 f"xprop -root: {done.returncode} {done.stdout} {done.stderr}") from None


# Root panels started beside the launcher's, as `sudo VARIABLE=... quorvane`
# would start them: (how, the variable telling root's Qt the user's bus).
TOLD_ROOT_PANELS = [
    ("with AT_SPI_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"),
    ("with DBUS_SESSION_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"),
]
LATE = 5.0  # seconds a panel that is not on the bus yet once the user's own is there is given to come


# How the user's screen reader lists the applications on the user's
# accessibility bus: each one's name and process id, and the names of the
# push buttons it holds. A panel is reached when the application quorvane of
# its process is listed with its four buttons: mutter 48 frames an X window
# with a client of its own, itself on the bus with a frame of the panel's
# title, whether or not the panel is reachable.
LISTING = accessibility_lookup.program("""
import pyatspi
for app in applications():
    try: print(app.name, app.get_process_id(), "|".join(button.name for button in found_in(app, pyatspi.ROLE_PUSH_BUTTON)))
    except Exception as error: print("unreadable", repr(error))
""")


def listed_with_buttons(listing, pid):
    """Whether the listing names quorvane of this process with its four buttons."""
    found = re.search(rf"^quorvane {pid} (\S*)$", listing, re.M)
    return bool(found) and sorted(found.group(1).split("|")) == sorted(BUTTONS)


def release_and_qt():
    """This system's release and its Qt, as the lines of the screen-reader table name them."""
    with open("/etc/os-release") as f:
        release = re.search(r'^PRETTY_NAME="?([^"\n]*)', f.read(), re.M).group(1)
    said = scenarios.must("dpkg-query", "-W", "-f", "${Version}\n", "libqt6core6*")
    versions = [line.split("+")[0] for line in said.split() if line]
    return release, f"Qt {versions[0]}" if versions else "no Qt"


def screen_reader(session, root_pid, named_at_start, where):
    """Whether the user's screen reader reaches the root panel, in the
    session `where` names. The user's
    session says a screen reader runs (as Orca does, through the
    accessibility bus's ScreenReaderEnabled, or IsEnabled where that is
    gone); the user's own panel, and root
    panels told the user's buses as sudo can tell them, are put beside the
    launcher's; the applications on the user's accessibility bus are listed
    as the user's screen reader lists them (LISTING). The user's own panel
    must be there, or the measure means nothing; the others are reported,
    each not reached one as connected to the user's accessibility bus or
    not, with the bus the X display named when the root panel started."""
    user_env = {name: session.env[name] for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY",
                                                     "XDG_RUNTIME_DIR", "HOME", "LC_ALL", "USER") if name in session.env}
    user_env["PATH"] = scenarios.PATH

    def as_user(*argv):
        done = subprocess.run(argv, env=user_env, capture_output=True, timeout=WAIT, **user_ids())
        return done.returncode, (done.stdout + done.stderr).decode(errors="replace")

    def start(name, env, ids):
        with open(os.path.join(session.dir, f"{name}.log"), "wb") as log:
            return subprocess.Popen([scenarios.PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    **ids)
    # at-spi2-core 2.62 dropped ScreenReaderEnabled; IsEnabled, which the
    # earlier ones have too, is what they all keep.
    for flag in ("ScreenReaderEnabled", "IsEnabled"):
        status, said = as_user("busctl", "--user", "set-property", "org.a11y.Bus", "/org/a11y/bus",
                               "org.a11y.Status", flag, "b", "true")
        if status == 0:
            break
    assert status == 0, f"could not say a screen reader runs: {said}"
    status, said = as_user("busctl", "--user", "call", "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")
    address = re.fullmatch(r's "(.*)"\s*', said)
    assert status == 0 and address, f"the user's accessibility bus has no address: {said}"
    buses = {"AT_SPI_BUS_ADDRESS": address.group(1), "DBUS_SESSION_BUS_ADDRESS": session.env["DBUS_SESSION_BUS_ADDRESS"]}
    own = start("own-panel", user_env, user_ids())
    told = []
    for how, variable in TOLD_ROOT_PANELS:
        env = dict(DISPLAY=session.env["DISPLAY"], HOME="/root", PATH=scenarios.PATH, LC_ALL="C.UTF-8",
                   **{variable: buses[variable]})
        if "XAUTHORITY" in session.env:
            env["XAUTHORITY"] = session.env["XAUTHORITY"]
        told.append((how, start(f"root-panel-{variable}", env, {})))
    try:
        seen = []

        def listed(*pids):
            seen.append(as_user("/usr/bin/python3", "-c", LISTING)[1])
            return all(listed_with_buttons(seen[-1], pid) for pid in pids)
        wait_until(lambda: listed(own.pid), "the user's own panel on the user's accessibility bus", timeout=WAIT,
                   seen=lambda: seen[-1])
        everyone = [root_pid] + [process.pid for _, process in told]
        try:
            wait_until(lambda: listed(*everyone), "the root panels too", timeout=LATE)
        except AssertionError:
            pass  # measured, not required: reported below
        listing = seen[-1]
        connected = connections(as_user, buses["AT_SPI_BUS_ADDRESS"])

        def reached(pid):
            if listed_with_buttons(listing, pid):
                return "reached"
            if pid in connected:
                return "NOT reached (connected to the user's accessibility bus, not listed)"
            return "NOT reached (not on the user's accessibility bus)"
        apps = ", ".join(line for line in listing.splitlines() if line)
        print(f"screen reader, {where}: the user's accessibility bus lists (name pid buttons): {apps}; the user's "
              f"own panel (pid {own.pid}) reached; the launcher's root panel (pid {root_pid}) {reached(root_pid)}, "
              f"the X display naming {named_at_start or 'no'} accessibility bus (AT_SPI_BUS) when it started; "
              + "; ".join(f"a root panel {how} of the user's (pid {process.pid}) {reached(process.pid)}"
                          for how, process in told), flush=True)
        release, qt = release_and_qt()
        print(f"screen reader table: {release} ({qt}) | {where} | the root panel of the administrator's entry "
              f"{reached(root_pid)} | " + " | ".join(f"a root panel {how}: {reached(process.pid)}"
                                                     for how, process in told), flush=True)
    finally:
        for process in [own] + [process for _, process in told]:
            process.kill()
            process.wait()


def connections(as_user, address):
    """The process ids of the connections on the bus at this address, as busctl lists them."""
    status, said = as_user("busctl", f"--address={address}", "list", "--no-legend", "--no-pager")
    assert status == 0, f"busctl could not list the accessibility bus: {said}"
    return {int(fields[1]) for fields in map(str.split, said.splitlines())
            if len(fields) > 1 and fields[0].startswith(":") and fields[1].isdigit()}


def on_wayland(compositor):
    """The root panel opens through the user's compositor's Xwayland, and
    whether the user's screen reader reaches it is measured."""
    allow(True)
    try:
        session = compositor(accessibility=True).__enter__()
    except wayland.Unavailable as why:
        raise AssertionError(f"{compositor.name} cannot run here: {why}") from None
    try:
        session.x_ready()
        named = named_accessibility_bus(session)
        launched = Launched(session.env, os.path.join(session.dir, "launcher.log"))
        pid = launched.wait_for_panel()
        check_root(pid)
        found = wait_until(lambda: x_windows_of(session, pid), f"the root panel's window on {compositor.name}'s "
                           f"Xwayland", timeout=WAIT)
        window = AppWindow(session, found[0])
        size = wait_until(lambda: window.size() == (SIDE, SIDE) and window.size(), "the window at 400 x 400",
                          seen=window.size)
        shown = time.monotonic() - launched.started
        where = f"{compositor.desktop}'s Wayland session ({compositor.name})"
        print(f"session, {where}: the user's accessibility bus up on the session bus before {session.program} "
              f"started; {session.xwayland_set_up}; as the desktop's session differs: {compositor.DIFFERS}",
              flush=True)
        screen_reader(session, pid, named, where)
        status = close_and_wait(session, found[0], launched)
        print(f"launcher on {compositor.name}: Exec={launched.line!r} run by {USER} in {USER}'s {compositor.name} "
              f"session (WAYLAND_DISPLAY={session.env['WAYLAND_DISPLAY']}, DISPLAY={session.env['DISPLAY']} of its "
              f"Xwayland, XAUTHORITY={session.env.get('XAUTHORITY')}): quorvane ran as uid 0 (pid {pid}), its window mapped at {size[0]} x {size[1]} "
              f"{shown:.2f} s after the launch; closed, the launcher ended with {status}", flush=True)
        print(f"--- what the launcher printed:\n{launched.said()}--- end", flush=True)
    except BaseException:
        print(f"--- {compositor.name}'s session said last:\n{session.said()[-6000:]}--- end", flush=True)
        raise
    finally:
        session.__exit__(None, None, None)


def on_mutter():
    on_wayland(UsersMutter)


def on_kwin():
    on_wayland(UsersKwin)


PARTS = [authorised, authorised_by_agent, refused, on_mutter, on_kwin]


def main(names):
    parts = {part.__name__: part for part in PARTS}
    unknown = set(names) - set(parts)
    if unknown:
        sys.exit(f"no such part: {' '.join(sorted(unknown))}; known: {' '.join(parts)}")
    scenarios.wait_for_server(True, "apache2 to run")
    set_up_user()
    try:
        for part in [parts[name] for name in names] or PARTS:
            started = time.monotonic()
            print(f"launcher part {part.__name__}", flush=True)
            part()
            print(f"launcher part {part.__name__}: {time.monotonic() - started:.1f} s", flush=True)
    finally:
        allow(False)
    print("launcher: all parts passed", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
