"""The administrator's launcher of the installed package, run as a person
runs it from the menu, inside a booted Debian container with the real polkit,
pkexec, systemd and Apache.

Its Exec line is read from the installed desktop entry and run by an
ordinary user, whose desktop would start it with the session's variables:
- authorised by a polkit rule for the package's action, the panel runs as
  root, and its four buttons act on the real Apache with the texts they
  have as root; closed from the window manager, the launcher ends with 0;
- without the rule and without an authentication agent, pkexec refuses:
  nothing starts, nothing is left running;
- in the user's own Wayland sessions (mutter, and kwin_wayland), the root
  panel opens through the compositor's Xwayland at 400 x 400; whether the
  user's screen reader reaches it is measured there.

Run inside the container as root with Debian's /usr/bin/python3:
python3 launcher.py [PART...], every part of PARTS by default. Prints the
lines to quote: "launcher authorised: ...", "launcher refused: ...",
"launcher on mutter: ...", "launcher on kwin: ...", "screen reader: ..."."""

import configparser
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402  (puts the end-to-end helpers on the path)
import harness  # noqa: E402
import wayland  # noqa: E402
from harness import Desktop, wait_until  # noqa: E402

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


def allow(allowed):
    """Puts the rule for the action in place or takes it away; polkit is
    restarted so that it has read the rules before the launcher runs."""
    if allowed:
        with open(RULE, "w") as f:
            f.write(RULE_TEXT)
    elif os.path.exists(RULE):
        os.remove(RULE)
    scenarios.must("systemctl", "restart", "polkit.service")


def uids(pid):
    """The real, effective, saved and file-system uids of a process, or None if it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(line.split()[1:] for line in f if line.startswith("Uid:"))
    except (FileNotFoundError, ProcessLookupError):
        return None


def panels_running():
    return [pid for pid in harness.descendants(1) if harness.process_name(pid) == "quorvane"
            and harness.is_running(pid)]


class Launched:
    """The launcher's Exec line run by USER, as the user's desktop runs it:
    from a process of the user's that waits for it (pkexec acts for its
    parent), with the variables of the user's session; pkexec keeps DISPLAY
    and XAUTHORITY of them. Once pkexec has replaced itself with the
    program, `pid` is the panel's."""

    def __init__(self, session_env, log_path):
        self.line, argv = exec_line()
        entry = pwd.getpwnam(USER)
        env = {name: value for name, value in session_env.items()
               if name in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                           "DBUS_SESSION_BUS_ADDRESS", "LC_ALL")}
        env.update(PATH=scenarios.PATH, HOME=entry.pw_dir, USER=USER, LOGNAME=USER)
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(["sh", "-c", '"$@"; exit $?', "launcher", *argv], env=env,
                                            cwd=entry.pw_dir, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            **user_ids())
        self.started = time.monotonic()

    def said(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def child(self):
        children = [pid for pid in harness.descendants(self.process.pid) if harness.parent_of(pid) == self.process.pid]
        return children[0] if children else None

    def wait_for_panel(self):
        """The panel's pid, once the launcher's child has become quorvane."""
        def panel():
            if self.process.poll() is not None:
                raise AssertionError(f"the launcher ended ({self.process.returncode}) before the panel ran; "
                                     f"it printed:\n{self.said()}")
            pid = self.child()
            return pid if pid and harness.process_name(pid) == "quorvane" else None
        self.pid = wait_until(panel, "pkexec to start quorvane", timeout=WAIT)
        return self.pid

    def wait_for_end(self):
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the launcher still running {WAIT:g} s later; it printed:\n{self.said()}") from None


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
        harness.AppWindow.__init__(self, desktop, window)
        seen = []
        self.rows = wait_until(lambda: (seen.append(self.button_rows()) or len(seen[-1]) == 4) and seen[-1],
                               "the four buttons", seen=lambda: seen[-1])

    def commands_running(self):
        return [pid for pid in harness.descendants(self.pid) if harness.is_running(pid)]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()  # the user's process; the root panel goes with the session
            self.process.wait()


# The parts.

def authorised():
    """(a) The rule lets USER run the action: the panel runs as root and its
    buttons act on the real Apache."""
    allow(True)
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


def refused():
    """(b) No rule, no authentication agent: pkexec refuses and nothing starts."""
    allow(False)
    before = scenarios.state()
    processes = scenarios.apache_processes()
    with Desktop() as desktop:
        launched = Launched(desktop.env, os.path.join(desktop.dir, "launcher.log"))
        status = launched.wait_for_end()
        seconds = time.monotonic() - launched.started
        said = launched.said()
        windows = desktop.run("xdotool", "search", "--name", "^" + re.escape(harness.window_title()) + "$").split()
    assert status in (126, 127), f"pkexec ended with {status}, not 126 or 127; it printed:\n{said}"
    assert "Not authorized" in said, f"pkexec did not say it was not authorized:\n{said}"
    assert not windows, f"a panel window appeared: {windows}"
    assert not panels_running(), f"quorvane runs: {panels_running()}"
    assert scenarios.state() == before and scenarios.apache_processes() == processes, "the server changed"
    words = " | ".join(line for line in said.splitlines() if line.strip())
    print(f"launcher refused: Exec={launched.line!r} run by {USER} without a rule and without an agent: "
          f"pkexec exit status {status} after {seconds:.2f} s, printed: {words}; no quorvane started, "
          f"no window, nothing left running", flush=True)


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

    def _spawn(self, argv, **options):
        return super()._spawn(argv, **options, **user_ids())


class UsersMutter(UsersSession, wayland.Mutter):
    name = "mutter"


class UsersKwin(UsersSession, wayland.Compositor):
    """kwin_wayland on its virtual backend with Xwayland. Its binary carries
    a file capability (cap_sys_resource) that a container may refuse to
    execute; a copy without it runs. kwin tells the programs it starts the
    display and the cookie of its Xwayland: its one program here says them."""

    name = "kwin"
    program = "kwin_wayland"
    x_display_said = r"kwin's X: DISPLAY=(:\d+) XAUTHORITY=(\S*)"

    def command(self):
        copy = os.path.join(self.dir, "kwin_wayland")
        shutil.copy(shutil.which(self.program), copy)  # the mode, not the capability
        say = 'echo "kwin\'s X: DISPLAY=$DISPLAY XAUTHORITY=${XAUTHORITY-}"; exec sleep infinity'
        return [copy, "--virtual", "--xwayland", "--width", str(wayland.SCREEN[0]), "--height",
                str(wayland.SCREEN[1]), "--socket", self.socket, f"sh -c {shlex.quote(say)}"]

    def _start_programs(self):
        super()._start_programs()
        said = re.search(self.x_display_said, self.said())
        if said.group(2):
            self.env["XAUTHORITY"] = said.group(2)


def x_windows_of(session, pid):
    return session.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name",
                       "^" + re.escape(harness.window_title()) + "$").split()


def screen_reader(session, root_pid):
    """Whether the user's screen reader reaches the root panel. The user's
    session says a screen reader runs (as Orca does, through the
    accessibility bus's ScreenReaderEnabled); the user's own panel and a
    root panel started as `sudo AT_SPI_BUS_ADDRESS=...` would start it are
    put beside the launcher's; the applications on the user's accessibility
    bus are listed as the user lists them."""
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
    status, said = as_user("busctl", "--user", "set-property", "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                           "ScreenReaderEnabled", "b", "true")
    assert status == 0, f"could not say a screen reader runs: {said}"
    status, said = as_user("busctl", "--user", "call", "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")
    address = re.fullmatch(r's "(.*)"\s*', said)
    assert status == 0 and address, f"the user's accessibility bus has no address: {said}"
    listing = ("import pyatspi\n"
               "for app in pyatspi.Registry.getDesktop(0):\n"
               "    if app is not None: print(app.name, app.get_process_id())\n")
    own = start("own-panel", user_env, user_ids())
    root_env = dict(DISPLAY=session.env["DISPLAY"], XAUTHORITY=session.env["XAUTHORITY"], HOME="/root",
                    PATH=scenarios.PATH, LC_ALL="C.UTF-8", AT_SPI_BUS_ADDRESS=address.group(1))
    told = start("told-root-panel", root_env, {})
    try:
        seen = []

        def listed(*pids):
            seen.append(as_user("/usr/bin/python3", "-c", listing)[1])
            return all(re.search(rf" {pid}$", seen[-1], re.M) for pid in pids)
        wait_until(lambda: listed(own.pid, told.pid), "the user's own panel and the root panel told the bus's "
                   "address on the user's accessibility bus", timeout=WAIT, seen=lambda: seen[-1])
        launched_there = listed(root_pid)
        apps = ", ".join(line for line in seen[-1].splitlines() if line)
        print(f"screen reader: on the user's accessibility bus (name pid): {apps}; the user's own panel "
              f"(pid {own.pid}) is there; the root panel of the launcher (pid {root_pid}) "
              f"{'is there too' if launched_there else 'is not'}; a root panel started with AT_SPI_BUS_ADDRESS "
              f"of that bus, as sudo can pass it (pid {told.pid}), is there", flush=True)
    finally:
        for process in (own, told):
            process.kill()
            process.wait()


def on_wayland(compositor, measure_screen_reader):
    """The root panel opens through the user's compositor's Xwayland."""
    allow(True)
    try:
        session = compositor().__enter__()
    except wayland.Unavailable as why:
        raise AssertionError(f"{compositor.name} cannot run here: {why}") from None
    try:
        session.x_ready()
        launched = Launched(session.env, os.path.join(session.dir, "launcher.log"))
        pid = launched.wait_for_panel()
        check_root(pid)
        found = wait_until(lambda: x_windows_of(session, pid), f"the root panel's window on {compositor.name}'s "
                           f"Xwayland", timeout=WAIT)
        window = harness.AppWindow(session, found[0])
        size = wait_until(lambda: window.size() == (SIDE, SIDE) and window.size(), "the window at 400 x 400",
                          seen=window.size)
        shown = time.monotonic() - launched.started
        if measure_screen_reader:
            screen_reader(session, pid)
        status = close_and_wait(session, found[0], launched)
        print(f"launcher on {compositor.name}: Exec={launched.line!r} run by {USER} in {USER}'s {compositor.name} "
              f"session (WAYLAND_DISPLAY={session.env['WAYLAND_DISPLAY']}, DISPLAY={session.env['DISPLAY']} of its "
              f"Xwayland): quorvane ran as uid 0 (pid {pid}), its window mapped at {size[0]} x {size[1]} "
              f"{shown:.2f} s after the launch; closed, the launcher ended with {status}", flush=True)
        print(f"--- what the launcher printed:\n{launched.said()}--- end", flush=True)
    except BaseException:
        print(f"--- {compositor.name}'s session said last:\n{session.said()[-6000:]}--- end", flush=True)
        raise
    finally:
        session.__exit__(None, None, None)


def on_mutter():
    on_wayland(UsersMutter, measure_screen_reader=True)


def on_kwin():
    on_wayland(UsersKwin, measure_screen_reader=False)


PARTS = [authorised, refused, on_mutter, on_kwin]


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
