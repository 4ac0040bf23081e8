"""A private desktop for driving the real quorvane binary as a person would.

Session holds what every private session has: a runtime directory and a home
of its own, a D-Bus session bus, a log of what its programs said, and the
teardown. Desktop is the X one: an X server of its own (Xvfb, on a display it
picks itself with -displayfd, so parallel runs never collide), the openbox
window manager (so that size hints and close requests behave as on a real
desktop) and a D-Bus session bus, all torn down afterwards with every process
below this one (processes.py). wayland.py adds the Wayland compositors'
sessions.

Standard library only; run with Debian's /usr/bin/python3."""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile

from processes import become_subreaper, descendants, stop_everything_below_us
from requirements import TOOLS, require_accessibility_bus, require_tools
from waiting import DEFAULT_TIMEOUT, read_line_from_fd, wait_until

X_SOCKETS = "/tmp/.X11-unix"


def x_display_locks_of(pids):
    """The lock files and sockets of the X displays that these processes
    reserved: an X server, or a compositor that starts Xwayland, writes its
    pid into /tmp/.X<n>-lock."""
    found = []
    for lock in os.listdir("/tmp"):
        number = re.fullmatch(r"\.X(\d+)-lock", lock)
        if not number:
            continue
        try:
            with open(os.path.join("/tmp", lock)) as f:
                owner = int(f.read().strip() or 0)
        except (OSError, ValueError):
            continue
        if owner in pids:
            found += [os.path.join("/tmp", lock), f"{X_SOCKETS}/X{number.group(1)}"]
    return found


def remove_files(paths):
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


class XSocketDirectory:
    """/tmp/.X11-unix, where X servers put their sockets and a compositor
    binds those of its Xwayland itself. On a booted system systemd-tmpfiles
    made it; in a root that never booted (a package build) nobody did, so a
    session makes it, with a mark that a test made it, and the last session
    to leave removes it again if no X server uses it any more. Every session
    holds a shared lock on it while it runs."""

    MARK = ".made-by-quorvane-tests"

    def __init__(self):
        while True:
            try:
                os.mkdir(X_SOCKETS)
                os.chmod(X_SOCKETS, 0o1777)
                open(os.path.join(X_SOCKETS, self.MARK), "w").close()
            except FileExistsError:
                pass
            try:
                self.fd = os.open(X_SOCKETS, os.O_RDONLY | os.O_DIRECTORY)
            except FileNotFoundError:
                continue  # removed by a session that was leaving: make it anew
            fcntl.flock(self.fd, fcntl.LOCK_SH)
            if self._still_there():
                return
            os.close(self.fd)

    def _still_there(self):
        try:
            return os.path.samestat(os.fstat(self.fd), os.stat(X_SOCKETS))
        except FileNotFoundError:
            return False

    def leave(self):
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.listdir(X_SOCKETS) == [self.MARK]:
                os.remove(os.path.join(X_SOCKETS, self.MARK))
                os.rmdir(X_SOCKETS)
        except BlockingIOError:
            pass  # another session still runs
        finally:
            os.close(self.fd)


class Session:
    """A private graphical session: a home and a runtime directory of its own
    (mode 0700, as logind would make it: none is needed), a D-Bus session bus
    when a subclass starts one, and a log of what its programs said.

    Leaving the session stops everything below this process, its own programs
    first so that none of them sees its bus or its display go away under it,
    and removes what a display server killed half-way left in /tmp."""

    tools = {}  # the programs this session runs, as in TOOLS

    def __init__(self, accessibility=False):
        self.accessibility = accessibility

    def __enter__(self):
        self.check_requirements()
        become_subreaper()
        self.dir = tempfile.mkdtemp(prefix="quorvane-e2e-")
        try:
            self._start()
        except BaseException as error:
            said = "\n".join(self.said().splitlines()[-40:])
            self.__exit__(None, None, None)
            if isinstance(error, AssertionError) and said:
                raise AssertionError(f"{error}\nthe session's programs said last:\n{said}") from None
            raise
        return self

    def check_requirements(self):
        """Raises MissingTool naming what this machine lacks to run the session."""
        require_tools(self.tools)
        if self.accessibility:
            require_accessibility_bus()

    def _start(self):
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        # Nothing of a developer's own session: its buses and displays, nor
        # the directories of its settings, which a window manager would read
        # key bindings from and write to, nor its session manager.
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("DBUS_", "QT_", "AT_SPI", "XDG_SESSION", "XDG_CURRENT", "WAYLAND", "KDE_"))
                    and k not in ("DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DESKTOP_SESSION", "XDG_CONFIG_HOME",
                                  "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME")}
        self.env.update(XDG_RUNTIME_DIR=runtime, HOME=self.dir, LC_ALL="C.UTF-8")
        self.log_path = os.path.join(self.dir, "session.log")
        self.log = open(self.log_path, "wb")
        self.processes = []
        self.x_sockets = XSocketDirectory()
        self._start_programs()


    def _start_programs(self):
        raise NotImplementedError

    def _start_session_bus(self):
        readable, writable = os.pipe()
        self._spawn(["dbus-daemon", "--session", "--nofork", "--nosyslog", f"--print-address={writable}"],
                    pass_fds=(writable,), env=self.env)
        os.close(writable)
        try:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line_from_fd(readable, "dbus-daemon's address")
        finally:
            os.close(readable)

    def log_size(self):
        return os.path.getsize(self.log_path)

    def said(self):
        """Everything the session's programs wrote so far."""
        try:
            with open(self.log_path, errors="replace") as log:
                return log.read()
        except (AttributeError, FileNotFoundError):
            return ""

    def _spawn(self, argv, **options):
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, **options)
        self.processes.append(process)
        return process

    def spawn(self, argv):
        """Starts a program in this session; it is stopped with the session."""
        return self._spawn(argv, env=self.env)

    def __exit__(self, *exc):
        everyone = set(descendants(os.getpid()))
        for process in reversed(getattr(self, "processes", [])):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=2)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        stop_everything_below_us()
        remove_files(x_display_locks_of(everyone))
        if getattr(self, "x_sockets", None):
            self.x_sockets.leave()
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def run(self, *argv, timeout=DEFAULT_TIMEOUT, check=False, input=None):
        """Runs a tool in this session and returns its standard output."""
        done = subprocess.run(argv, env=self.env, input=input, capture_output=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
        return done.stdout.decode(errors="replace")

    def xdotool(self, *argv):
        return self.run("xdotool", *argv, check=True)


class Desktop(Session):
    """Xvfb + a window manager (openbox unless a subclass names another) + a
    D-Bus session bus, all private to this test."""

    tools = TOOLS
    window_manager = ["openbox", "--sm-disable"]

    def __init__(self, screen="1280x1024x24", accessibility=False):
        super().__init__(accessibility)
        self.screen = screen

    def _start_programs(self):
        readable, writable = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(writable), "-screen", "0", self.screen,
                     "-nolisten", "tcp", "-noreset"], pass_fds=(writable,))
        os.close(writable)
        try:
            display = read_line_from_fd(readable, "Xvfb to name its display")
        finally:
            os.close(readable)
        self.env["DISPLAY"] = ":" + display
        self._start_session_bus()
        self._start_session_services()
        self.window_manager_process = self._spawn(self.window_manager, env=self.env)
        self._wait_until_window_manager_maps_windows()

    def _start_session_services(self):
        """What the desktop's session starts before its window manager: none here."""

    def check_window_manager_running(self):
        """Fails if the window manager has ended: on a bare X server, without
        one, windows still map and most of what a test looks at still holds."""
        if self.window_manager_process.poll() is not None:
            raise AssertionError(f"{self.window_manager[0]} ended with status "
                                 f"{self.window_manager_process.returncode}; the session's programs said:\n"
                                 f"{self.said()}")
        return True

    def _wait_until_window_manager_maps_windows(self):
        """A window manager names itself on the root window
        (_NET_SUPPORTING_WM_CHECK) while still starting, and openbox only
        then maps windows: wait until it has mapped a first one."""
        wait_until(lambda: self.check_window_manager_running() and "window id" in self.run(
            "xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), f"{self.window_manager[0]} to name itself", timeout=20)
        probe = self._spawn(["xmessage", "-name", "wm-probe", "probe"], env=self.env)
        wait_until(lambda: self.find_windows("^wm-probe$"), f"{self.window_manager[0]} to map a first window",
                   timeout=20)
        probe.kill()
        probe.wait()

    def nudge_window_manager(self):
        """A request to map a window that reaches openbox while it is busy
        with other events can wait in its queue until some later event wakes
        it up (seen while it starts, and right after another window went
        away): a property changed on the root window is such an event."""
        self.run("xprop", "-root", "-f", "_QUORVANE_TEST_NUDGE", "8s", "-set", "_QUORVANE_TEST_NUDGE", "x")

    def find_windows(self, title_pattern):
        """The ids of the visible windows whose title matches, after a nudge."""
        self.nudge_window_manager()
        return self.run("xdotool", "search", "--onlyvisible", "--name", title_pattern).split()
