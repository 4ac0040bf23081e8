"""A private desktop for driving the real quorvane binary as a person would.

Session holds what every private session has: a runtime directory and a home
of its own, a D-Bus session bus, a log of what its programs said, and the
teardown. Desktop is the X one: an X server of its own (Xvfb, on a display it
picks itself with -displayfd, so parallel runs never collide), the openbox
window manager (so that size hints and close requests behave as on a real
desktop) and a D-Bus session bus, all torn down afterwards: the test process
makes itself the reaper of every orphan it leaves behind, so daemons that
detach (the accessibility bus launcher, a stand-in command still running when
the panel ends) are found and stopped as well. wayland.py adds the Wayland
compositors' sessions.

Program starts the binary with stand-in systemctl/killall scripts first on an
absolute PATH. Panel is that program on a Desktop, its window used only
through X: xdotool for the mouse and keyboard, xprop/xwininfo for what the
window manager sees, the clipboard for reading the output box, screenshots for
finding the buttons. (accessible.py reaches it through AT-SPI instead.)

Standard library only; run with Debian's /usr/bin/python3.
"""

import ctypes
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

import procfs
from texts import window_title

# Programs the tests run, and the Debian package each comes from.
TOOLS = {
    "Xvfb": "xvfb",
    "openbox": "openbox",
    "dbus-daemon": "dbus",
    "xdotool": "xdotool",
    "xprop": "x11-utils",
    "xwininfo": "x11-utils",
    "xmessage": "x11-utils",
    "xclip": "xclip",
    "wmctrl": "wmctrl",
    "import": "imagemagick",
}
AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

DEFAULT_TIMEOUT = 10.0
X_SOCKETS = "/tmp/.X11-unix"


class MissingTool(RuntimeError):
    pass


def require_tools(tools=TOOLS):
    """tools: {program: the Debian package it comes from}."""
    missing = [f"{name} (package {package})" for name, package in tools.items() if shutil.which(name) is None]
    if missing:
        raise MissingTool("needed but not installed: " + ", ".join(missing)
                          + "; make test installs them, and a DEP-8 test gets them from its Depends"
                          " in debian/tests/control")


def require_accessibility_bus():
    if not os.access(AT_SPI_BUS_LAUNCHER, os.X_OK):
        raise MissingTool(f"needed but not installed: {AT_SPI_BUS_LAUNCHER} (package at-spi2-core); "
                          "make test installs it")


def quorvane_binary():
    path = os.environ.get("QUORVANE_BINARY", "")
    if not os.access(path, os.X_OK):
        raise MissingTool(f"QUORVANE_BINARY must name the built quorvane program (got {path!r})")
    return path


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


def small_png(source, path, scale=100):
    """The picture `source` written to `path` scaled to scale %, as a PNG of
    at most 64 colours, without metadata: a few KB, fit to commit."""
    subprocess.run(["convert", source, "-strip", "-resize", f"{scale}%", "-dither", "None", "-colors", "64",
                    "PNG8:" + path], check=True)


def become_subreaper():
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_state(pid):
    """The one-letter state, or None if there is no such process."""
    stat = procfs.stat(pid)
    return stat.state if stat else None


def is_running(pid):
    return process_state(pid) not in (None, "Z", "X")


def parent_of(pid):
    """The parent's pid, or None if there is no such process."""
    stat = procfs.stat(pid)
    return stat.parent if stat else None


def process_name(pid):
    """The process's command name, or "ended" if it is gone."""
    stat = procfs.stat(pid)
    return stat.name if stat else "ended"


def descendants(root):
    children = {}
    for pid in procfs.pids():
        stat = procfs.stat(pid)
        if stat is not None:
            children.setdefault(stat.parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def stop_everything_below_us(grace=2.0):
    """SIGTERM, then SIGKILL, for every process below this one; reaps them all."""
    me = os.getpid()
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = [p for p in descendants(me) if is_running(p)]
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and any(is_running(p) for p in pids):
            for pid in pids:
                reap(pid)
            time.sleep(0.02)
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break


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


class StandIns:
    """A directory of stand-in commands that log how they were called.

    Each command `name` appends its arguments to calls, then runs the shell
    code in `name.behaviour`, which a test may rewrite between clicks."""

    def __init__(self, directory, names=("systemctl", "killall")):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        for name in names:
            self.write(name, "#!/bin/sh\n"
                             f"echo \"{name} $*\" >> '{self.path('calls')}'\n"
                             f". '{self.path(name + '.behaviour')}'\n", mode=0o755)
            self.behave(name, "exit 0")

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text, mode=0o644):
        tmp = self.path(name + ".new")
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.replace(tmp, self.path(name))

    def behave(self, name, shell):
        self.write(name + ".behaviour", shell + "\n")

    def waiting_behaviour(self, tag):
        """Shell code that records its pid in `tag.pid` and then runs until
        the file `tag.release` appears (polling, as a script must)."""
        return (f"echo $$ > '{self.path(tag + '.pid.new')}'; mv '{self.path(tag + '.pid.new')}' '{self.path(tag + '.pid')}'\n"
                f"while [ ! -e '{self.path(tag + '.release')}' ]; do sleep 0.05; done")

    def calls(self):
        try:
            with open(self.path("calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def pid_of(self, tag):
        try:
            with open(self.path(tag + ".pid")) as f:
                return int(f.read())
        except FileNotFoundError:
            return None


class Image:
    """A binary PPM (P6, maxval 255) as `import` writes it."""

    def __init__(self, data):
        fields = []
        pos = 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos) + 1
                continue
            end = pos
            while data[end:end + 1] and not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        if fields[0] != b"P6" or fields[3] != b"255":
            raise ValueError("not an 8-bit binary PPM")
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = data[pos + 1:]

    def pixel(self, x, y):
        at = 3 * (y * self.width + x)
        return self.pixels[at:at + 3]


class AppWindow:
    """A top-level window on a Desktop, seen and used through X alone."""

    def __init__(self, desktop, window):
        self.desktop = desktop
        self.window = window

    # What the X server and the window manager see.

    def geometry(self):
        """(x, y, width, height) of the window's inside, in device pixels, relative to the screen."""
        info = self.desktop.run("xwininfo", "-id", self.window, check=True)
        field = lambda name: int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))
        return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))

    def size(self):
        return self.geometry()[2:]

    def size_hints(self):
        """{'minimum': (w, h), 'maximum': (w, h), ...} from WM_NORMAL_HINTS."""
        text = self.desktop.run("xprop", "-id", self.window, "WM_NORMAL_HINTS", check=True)
        return {m.group(1): (int(m.group(2)), int(m.group(3)))
                for m in re.finditer(r"program specified (\w+) size: (\d+) by (\d+)", text)}

    def frame_extents(self):
        """(left, right, top, bottom) of the window manager's decoration."""
        text = self.desktop.run("xprop", "-id", self.window, "_NET_FRAME_EXTENTS")
        numbers = [int(n) for n in re.findall(r"\d+", text.split("=", 1)[-1])]
        return tuple(numbers) if len(numbers) == 4 else (0, 0, 0, 0)

    def screenshot(self):
        data = subprocess.run(["import", "-silent", "-window", self.window, "-depth", "8", "ppm:-"],
                              env=self.desktop.env, capture_output=True, timeout=DEFAULT_TIMEOUT).stdout
        return Image(data)

    def save_screenshot(self, path):
        self.desktop.run("import", "-silent", "-window", self.window, path, check=True)

    def button_rows(self):
        """The vertical extents (top, bottom) of the push buttons in the left
        column, from the top, as seen on screen: runs of rows whose pixels
        across the column all differ from the background."""
        image = self.screenshot()
        width, height = image.width, image.height
        # Near both ends of the buttons, clear of their centred texts, whose
        # anti-aliased pixels may match the background; a label's text never
        # reaches both.
        columns = [width // 12, width * 5 // 12]
        background = image.pixel(2, height - 3)
        runs, start = [], None
        for y in range(height):
            covered = all(image.pixel(x, y) != background for x in columns)
            if covered and start is None:
                start = y
            elif not covered and start is not None:
                runs.append((start, y - 1))
                start = None
        minimum = height // 40  # a button is far taller than this, a glyph's stroke crossing is not
        return [run for run in runs if run[1] - run[0] + 1 >= minimum]

    # Acting as a user.

    def click(self, x, y):
        """A left click at (x, y) inside the window, in device pixels."""
        self.desktop.xdotool("mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def click_button(self, index, rows):
        width = self.size()[0]
        top, bottom = rows[index]
        self.click(width // 4, (top + bottom) // 2)

    def activate(self):
        self.desktop.xdotool("windowactivate", "--sync", self.window)

    def keys(self, *names):
        self.desktop.xdotool("key", "--clearmodifiers", "--delay", "20", *names)

    def read_output_once(self):
        """Clicks into the output box, selects all, copies, reads the clipboard."""
        width, height = self.size()
        self.click(width * 3 // 4, height // 2)
        self.keys("ctrl+a", "ctrl+c")
        done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.desktop.env,
                              capture_output=True, timeout=DEFAULT_TIMEOUT)
        return done.stdout.decode(errors="replace") if done.returncode == 0 else None

    def wait_for_output(self, expected, timeout=DEFAULT_TIMEOUT):
        seen = []

        def probe():
            seen.append(self.read_output_once())
            return seen[-1] == expected
        try:
            wait_until(probe, "the output box's text", timeout=timeout)
        except AssertionError:
            raise AssertionError(f"the output box never read {expected!r}; last read {seen[-1]!r}") from None

    def replace_output(self, text):
        """Types `text` over everything in the output box and waits until it reads so."""
        width, height = self.size()
        self.click(width * 3 // 4, height // 2)
        self.keys("ctrl+a", "BackSpace")
        self.desktop.xdotool("type", "--delay", "5", text)
        self.wait_for_output(text)

    def close_as_window_manager(self):
        """Asks openbox to close the window: it sends WM_DELETE_WINDOW, as its close button does."""
        self.desktop.run("wmctrl", "-i", "-c", self.window, check=True)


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
            found = desktop.find_windows("^" + re.escape(window_title()) + "$")
            return found[0] if found else None
        return wait_until(probe, f"a window titled {window_title()!r}")
