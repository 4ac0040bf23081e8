"""Wayland sessions for driving the real quorvane binary: a compositor on a
headless backend (weston, mutter, kwin), with its Xwayland, on a private
D-Bus session bus, as the Session of sessions.py (which gives the private
runtime directory, the log and the teardown). Nothing of the machine's is needed: no logind, no udev, no
/run/user, no GPU; root is fine.

With accessibility, the session bus has the accessibility bus on it before
the compositor starts, as a desktop's session has it; a subclass may set
Xwayland up as the desktop does (xwayland_scripts).

The compositor logs the Wayland protocol it serves (WAYLAND_DEBUG=server):
that is how a test sees what a native client asked of it, while the program's
own standard error stays its own.

The compositors' options changed between releases (weston 10 in Debian 12
says --backend=headless-backend.so, later ones --backend=headless): each is
started with the options its own --help offers.

The window manager's actions (close, maximize) are taken as each compositor
lets a test take them: mutter's through its remote desktop interface, as
keys; kwin's through its shortcuts' D-Bus interface; weston's not at all.

Standard library, and GLib's Gio (python3-gi, which python3-pyatspi pulls in)
for mutter's remote desktop interface; run with Debian's /usr/bin/python3.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time

import accessible
import processes
import procfs
import requirements
import waiting
from panel import Program, x_windows_of
from sessions import Session
from stand_ins import StandIns
from waiting import wait_until
from windows import AppWindow

TOOLS = {
    "dbus-daemon": "dbus",
    "Xwayland": "xwayland",
    "xdotool": "xdotool",
    "xprop": "x11-utils",
    "xwininfo": "x11-utils",
    "xmessage": "x11-utils",
}
SCREEN = (1280, 1024)
START_TIMEOUT = 30.0  # a compositor on a busy two-core machine
# What a desktop runs once its Xwayland is up, with the session's
# environment, before it lets X clients in: at-spi2-core's 00-at-spi copies
# the user's accessibility bus from the session bus to the root window's
# AT_SPI_BUS, for X clients without the session bus (such as a program run
# as another user). In GNOME gnome-settings-daemon runs them; recent KWin
# runs them itself.
XWAYLAND_SESSION_SCRIPTS = "/etc/xdg/Xwayland-session.d"
# How long a compositor that runs those scripts itself is given to have
# run them once its window manager is up on Xwayland.
SCRIPTS_TIMEOUT = 5.0


class Unavailable(RuntimeError):
    """The session cannot run on this machine; says why."""


def help_text(program):
    done = subprocess.run([program, "--help"], capture_output=True, timeout=waiting.DEFAULT_TIMEOUT)
    return (done.stdout + done.stderr).decode(errors="replace")


def offers(help, option):
    """Whether a program's --help lists this option."""
    return re.search(rf"^\s+(?:-\w, )?{re.escape(option)}(?:[\s=]|$)", help, re.M) is not None


class Compositor(Session):
    """A Wayland compositor with Xwayland, and a D-Bus session bus."""

    socket = "wayland-quorvane"
    program = None  # the compositor's command
    package = None  # its Debian package, where not named as the command
    # How the compositor names the display its Xwayland serves.
    x_display_said = None
    # Why no keys can be sent into the session, or None if perform() works.
    no_input = None
    presses_keys = True  # whether press_keys() works as well
    # Who runs XWAYLAND_SESSION_SCRIPTS once Xwayland is up: None where the
    # tests do not look, SETTINGS_DAEMON where the test runs them as GNOME's
    # settings daemon does, COMPOSITOR where the compositor's own doing is
    # measured; in a session with accessibility only. What was done is said
    # in xwayland_set_up.
    xwayland_scripts = None
    xwayland_set_up = "nothing run for Xwayland"

    def check_requirements(self):
        try:
            requirements.require_tools(dict(TOOLS, **{self.program: self.package or self.program}))
            if self.accessibility:
                requirements.require_accessibility_bus()
        except requirements.MissingTool as missing:
            raise Unavailable(str(missing)) from None

    def command(self):
        raise NotImplementedError

    def _start_programs(self):
        self._start_session_bus()
        if self.accessibility:
            self._start_accessibility_bus()
        self.compositor = self._spawn(self.command(), env=dict(self.env, WAYLAND_DEBUG="server"))
        socket = os.path.join(self.env["XDG_RUNTIME_DIR"], self.socket)
        wait_until(lambda: self.check_running() and os.path.exists(socket),
                   f"{self.program} to open its Wayland socket", timeout=START_TIMEOUT)
        self.env["WAYLAND_DISPLAY"] = self.socket
        named = wait_until(lambda: self.check_running() and re.search(self.x_display_said, self.said()),
                           f"{self.program} to name its X display", timeout=START_TIMEOUT)
        self.env["DISPLAY"] = named.group(1)
        self._x_ready = False

    def _start_accessibility_bus(self):
        """As a desktop's session has it before its compositor starts: the
        user's accessibility bus on the session bus, started by D-Bus
        activation when first asked for, as the desktop asks for it."""
        status, said = self.run_as_user("dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                        "/org/a11y/bus", "org.a11y.Bus.GetAddress")
        if status != 0:
            raise AssertionError(f"the session bus started no accessibility bus ({status}): {said}")
        self.accessibility_bus = said.strip()

    def user_ids(self):
        """The ids the session's programs run with: the test's own here."""
        return {}

    def run_as_user(self, *argv):
        """Runs a program as the session's user, in the session; returns its
        exit status and what it wrote to standard output and error."""
        done = subprocess.run(argv, env=self.env, capture_output=True, timeout=START_TIMEOUT, **self.user_ids())
        return done.returncode, (done.stdout + done.stderr).decode(errors="replace")

    def check_running(self):
        if self.compositor.poll() is not None:
            raise AssertionError(f"{self.program} ended with status {self.compositor.returncode}")
        return True

    def x_ready(self):
        """Waits until Xwayland runs with the compositor's window manager on
        it; the compositor may start Xwayland only when a first X client comes."""
        if not self._x_ready:
            wait_until(lambda: self._find_x_authority() and "window id" in self.run(
                "xprop", "-root", "_NET_SUPPORTING_WM_CHECK", timeout=START_TIMEOUT),
                f"{self.program}'s window manager on Xwayland", timeout=START_TIMEOUT)
            self._x_ready = True
            if self.accessibility and self.xwayland_scripts == SETTINGS_DAEMON:
                self.xwayland_set_up = self._run_xwayland_scripts()
            elif self.accessibility and self.xwayland_scripts == COMPOSITOR:
                self.xwayland_set_up = self._xwayland_scripts_run_by_compositor()

    def _run_xwayland_scripts(self):
        """Runs the executables of XWAYLAND_SESSION_SCRIPTS in the order of
        their names, as the user, with the session's environment, one after
        the other, as gnome-settings-daemon does; fails unless the root
        window names the session's accessibility bus after them, so that a
        script that did nothing (00-at-spi without busctl exits 0 setting
        nothing) is no set-up."""
        before = named_accessibility_bus(self)
        ran = []
        for name in sorted(os.listdir(XWAYLAND_SESSION_SCRIPTS)):
            path = os.path.join(XWAYLAND_SESSION_SCRIPTS, name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                status, said = self.run_as_user(path)
                ran.append(f"{name} (status {status}{', said ' + repr(said.strip()) if said.strip() else ''})")
        after = named_accessibility_bus(self)
        if after != self.accessibility_bus:
            raise AssertionError(f"after {XWAYLAND_SESSION_SCRIPTS}'s scripts ({', '.join(ran) or 'none'}) the "
                                 f"root window's AT_SPI_BUS is {after!r}, not the session's accessibility bus "
                                 f"{self.accessibility_bus!r}")
        return (f"{XWAYLAND_SESSION_SCRIPTS}'s scripts run by the test as gnome-settings-daemon runs them, with "
                f"the session's environment, once {self.program}'s window manager was up on Xwayland and before "
                f"the session's programs came: {', '.join(ran) or 'none'}; the root window's AT_SPI_BUS before "
                f"them {before or 'unset'}, after them {after or 'unset'}")

    def _xwayland_scripts_run_by_compositor(self):
        """Whether the compositor ran 00-at-spi itself, seen by its effect:
        the root window naming the session's accessibility bus within
        SCRIPTS_TIMEOUT of its window manager being up."""
        up = time.monotonic()
        try:
            wait_until(lambda: named_accessibility_bus(self) == self.accessibility_bus,
                       f"{self.program} to run {XWAYLAND_SESSION_SCRIPTS}'s scripts", timeout=SCRIPTS_TIMEOUT)
        except AssertionError:
            return (f"{self.program} did not run {XWAYLAND_SESSION_SCRIPTS}'s 00-at-spi: its Xwayland's root "
                    f"window named no accessibility bus (AT_SPI_BUS {named_accessibility_bus(self) or 'unset'}) "
                    f"{SCRIPTS_TIMEOUT:g} s after its window manager was up")
        return (f"{self.program} ran {XWAYLAND_SESSION_SCRIPTS}'s scripts itself: its Xwayland's root window "
                f"named the session's accessibility bus {time.monotonic() - up:.2f} s after its window manager "
                "was up")

    def _find_x_authority(self):
        """Sets XAUTHORITY to the cookie file Xwayland was started with, if any."""
        for pid in processes.descendants(self.compositor.pid):
            argv = procfs.command_line(pid)
            if argv and os.path.basename(argv[0]) == "Xwayland" and "-auth" in argv[:-1]:
                self.env["XAUTHORITY"] = argv[argv.index("-auth") + 1]
        return True

    # What native clients asked of the compositor, from its protocol log.

    def requests_since(self, offset, pattern):
        """(request, arguments) for each request logged after offset whose
        'interface@id.request' matches pattern, oldest first. Each line
        starts with a time stamp in brackets, which is not read: its layout
        is libwayland's to change (milliseconds up to 1.25, the time of day
        from 1.26 on)."""
        with open(self.log_path, "rb") as log:
            log.seek(offset)
            text = log.read().decode(errors="replace")
        return [(m.group("request"), m.group("arguments"))
                for m in re.finditer(rf"^\[[^\]\n]*\]\s+(?P<request>{pattern})\((?P<arguments>.*)\)$", text, re.M)]

    def press_keys(self, *keysyms):
        raise Unavailable(self.no_input)

    def focus(self, x_window):
        """Nothing to do: the compositor gives a new window the focus."""

    def perform(self, action, offered=False):
        """Takes one of the window manager's actions (CLOSE, MAXIMIZE): here,
        keys pressed together. Returns whether it was offered: always."""
        self.press_keys(*action)
        return True


SETTINGS_DAEMON = "the settings daemon"
COMPOSITOR = "the compositor"


def named_accessibility_bus(session):
    """The accessibility bus the session's X display names on its root
    window (AT_SPI_BUS), or None."""
    said = session.run("xprop", "-root", "AT_SPI_BUS")
    named = re.search(r'AT_SPI_BUS\(STRING\) = "(.*)"', said)
    return named.group(1) if named else None


class Weston(Compositor):
    """weston, the reference compositor, with its desktop shell."""

    program = "weston"
    x_display_said = r"xserver listening on display (:\d+)"
    no_input = "weston's headless backend has no input devices"

    def command(self):
        offered = help_text("weston")
        backend = re.search(r"^\s+(headless(?:-backend\.so)?)\s*$", offered, re.M)
        if not backend:
            raise Unavailable("this weston has no headless backend")
        renderer = "--renderer=pixman" if offers(offered, "--renderer") else "--use-pixman"
        return ["weston", f"--backend={backend.group(1)}", renderer, "--xwayland", "--no-config",
                f"--socket={self.socket}", "--idle-time=0", f"--width={SCREEN[0]}", f"--height={SCREEN[1]}"]


class Mutter(Compositor):
    """mutter, GNOME's compositor, as a display server of its own."""

    program = "mutter"
    x_display_said = r"public X11 display (:\d+)"
    # Its default key bindings (org.gnome.desktop.wm.keybindings).
    CLOSE = ("Alt_L", "F4")
    MAXIMIZE = ("Alt_L", "F10")

    def command(self):
        offered = help_text("mutter")
        missing = [option for option in ("--headless", "--virtual-monitor", "--wayland-display")
                   if not offers(offered, option)]
        if missing:
            raise Unavailable(f"this mutter lacks {', '.join(missing)}")
        wayland = ["--wayland"] if offers(offered, "--wayland") else []
        return ["mutter", *wayland, "--headless", "--virtual-monitor", "x".join(map(str, SCREEN)),
                f"--wayland-display={self.socket}"]

    def press_keys(self, *keysyms):
        """Presses the keys together, then lets them go, through mutter's
        remote desktop interface: they reach whatever has the focus, and
        mutter's own key bindings, as a user's would."""
        if not hasattr(self, "_remote_desktop"):
            self._remote_desktop = RemoteDesktop(self.env["DBUS_SESSION_BUS_ADDRESS"])
        self._remote_desktop.press(*keysyms)


class KWin(Compositor):
    """kwin_wayland, KDE Plasma's compositor, on its virtual backend. It
    hands the Wayland session to one program it starts (CHILD), with DISPLAY
    naming its Xwayland, and ends when that program ends: here a script that
    says DISPLAY and waits to be stopped with the session.

    The virtual backend has no input devices: the window manager's actions
    are taken through kglobalaccel's D-Bus interface, which kwin serves
    itself, by the names of the shortcuts that a user's keys invoke."""

    program = "kwin_wayland"
    package = "kwin-wayland"
    x_display_said = r"kwin's Xwayland: DISPLAY=(:\d+)"
    CLOSE = "Window Close"  # Alt+F4
    MAXIMIZE = "Window Maximize"  # Meta+PgUp
    presses_keys = False

    def command(self):
        return [self._executable(), "--virtual", "--xwayland", "--no-lockscreen", "--width", str(SCREEN[0]),
                "--height", str(SCREEN[1]), "--socket", self.socket, self._child()]

    def _executable(self):
        """Debian gives /usr/bin/kwin_wayland a file capability
        (cap_sys_resource=ep); where that capability is not in the bounding
        set, as in a container that dropped it, the kernel refuses to run the
        file at all (EPERM). A copy has no capability (shutil.copy copies no
        extended attributes, where capabilities live) and runs the same
        program, which needs the capability for nothing a test does."""
        copy = os.path.join(self.dir, "kwin_wayland")
        shutil.copy(shutil.which(self.program), copy)
        return copy

    def _child(self):
        path = os.path.join(self.dir, "kwin-child")
        with open(path, "w") as script:
            script.write("#!/bin/sh\n"
                         "echo \"kwin's Xwayland: DISPLAY=$DISPLAY\"\n"
                         "exec sleep infinity\n")
        os.chmod(path, 0o755)
        return path

    def check_requirements(self):
        super().check_requirements()
        try:
            requirements.require_tools({"dbus-send": "dbus"})
        except requirements.MissingTool as missing:
            raise Unavailable(str(missing)) from None

    def perform(self, action, offered=False):
        """kwin takes the action before it answers the call."""
        self.run("dbus-send", "--session", "--print-reply", "--dest=org.kde.kglobalaccel", "/component/kwin",
                 "org.kde.kglobalaccel.Component.invokeShortcut", f"string:{action}", check=True)
        return True


class RemoteDesktop:
    """A session of mutter's org.gnome.Mutter.RemoteDesktop D-Bus interface."""

    SERVICE = "org.gnome.Mutter.RemoteDesktop"
    KEYSYMS = {"Alt_L": 0xFFE9, "F4": 0xFFC1, "F10": 0xFFC7, "space": 0x20}

    def __init__(self, bus_address):
        from gi.repository import Gio, GLib
        self.GLib = GLib
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.bus = Gio.DBusConnection.new_for_address_sync(bus_address, flags, None, None)
        self.path = self._call("/org/gnome/Mutter/RemoteDesktop", self.SERVICE, "CreateSession", None, "(o)")[0]
        self._call(self.path, self.SERVICE + ".Session", "Start")

    def _call(self, path, interface, method, arguments=None, reply=None):
        reply_type = self.GLib.VariantType(reply) if reply else None
        return self.bus.call_sync(self.SERVICE, path, interface, method, arguments, reply_type,
                                  0, int(waiting.DEFAULT_TIMEOUT * 1000), None).unpack()

    def _key(self, keysym, pressed):
        self._call(self.path, self.SERVICE + ".Session", "NotifyKeyboardKeysym",
                   self.GLib.Variant("(ub)", (self.KEYSYMS[keysym], pressed)))

    def press(self, *keysyms):
        for keysym in keysyms:
            self._key(keysym, True)
        for keysym in reversed(keysyms):
            self._key(keysym, False)


class Panel:
    """The program started in a compositor's session on one Qt platform: its
    window through AT-SPI, what the compositor or Xwayland sees of it, its
    stand-in commands."""

    def __init__(self, session, platform):
        self.session = session
        self.platform = platform
        self.stand_ins = StandIns(tempfile.mkdtemp(dir=session.dir))
        self.since = session.log_size()  # what the compositor logs from here on concerns this program
        self.program = Program(session, self.stand_ins,
                                       env=dict(accessible.ENV, QT_QPA_PLATFORM=platform.name))

    def wait_until_shown(self):
        """Waits for the first frame, keeping the seconds from the start to it
        in first_frame, then for the window on the accessibility bus."""
        def shown():
            self.program.check_running("showing its window")
            return self.platform.shown(self) and time.monotonic() - self.program.started
        self.first_frame = wait_until(shown, f"quorvane's first frame on {self.platform.name}")
        self.window = accessible.Window(self.program)

    def size_limits(self):
        """{'minimum': (w, h), 'maximum': (w, h)} as the program last asked."""
        return self.platform.size_limits(self)

    def sizes_given_since(self, offset):
        """The sizes the compositor was given for the window since that
        point of its log: natively each window geometry Qt set, on Xwayland
        the X window's size now."""
        return self.platform.sizes_given_since(self, offset)

    def fixed_at(self, size):
        """The size limits that hold the window's content at size."""
        return [{"minimum": limit, "maximum": limit} for limit in self.platform.limits_for(self, size)]

    def position(self):
        """Where the window stands on the screen, where that can be seen."""
        return self.platform.position(self)


WAYLAND_ID = r"[@#]\d+"  # libwayland logs interface@id, from 1.22 on interface#id
WINDOW_GEOMETRY = rf"xdg_surface{WAYLAND_ID}\.set_window_geometry"


class Native:
    """Qt drawing through Wayland itself (the qt6-wayland plugin)."""

    name = "wayland"

    @staticmethod
    def prepare(session):
        pass

    @staticmethod
    def _requests(panel, pattern):
        return panel.session.requests_since(panel.since, pattern)

    @staticmethod
    def position(panel):
        return "not seen"  # nothing tells a client, and AT-SPI's coordinates are relative to the window

    @classmethod
    def shown(cls, panel):
        """Whether the program's toplevel surface has had a first buffer committed."""
        toplevels = cls._requests(panel, rf"xdg_wm_base{WAYLAND_ID}\.get_xdg_surface")
        if not toplevels:
            return False
        surface = re.search(rf"wl_surface{WAYLAND_ID}", toplevels[0][1]).group(0)
        attached = False
        for request, arguments in cls._requests(panel, rf"{surface}\.(?:attach|commit)"):
            if request.endswith(".attach"):
                attached = arguments.startswith("wl_buffer")
            elif attached:
                return True
        return False

    @staticmethod
    def _sizes(panel, request, offset=None):
        asked = panel.session.requests_since(panel.since if offset is None else offset, request)
        return [tuple(int(n) for n in arguments.split(",")[-2:]) for _, arguments in asked]

    @classmethod
    def _last_size(cls, panel, request):
        return (cls._sizes(panel, request) or [None])[-1]

    @classmethod
    def sizes_given_since(cls, panel, offset):
        return cls._sizes(panel, WINDOW_GEOMETRY, offset)

    @classmethod
    def size_limits(cls, panel):
        """As last asked for with xdg_toplevel.set_min_size and set_max_size."""
        return {"minimum": cls._last_size(panel, rf"xdg_toplevel{WAYLAND_ID}\.set_min_size"),
                "maximum": cls._last_size(panel, rf"xdg_toplevel{WAYLAND_ID}\.set_max_size")}

    @classmethod
    def limits_for(cls, panel, size):
        """Qt 6.4 names the content's size; later ones, as xdg-shell means it,
        the window's, with the title bar and borders Qt draws around it."""
        return [size, cls._last_size(panel, WINDOW_GEOMETRY)]


class ThroughX:
    """Qt drawing through X (its xcb plugin): on the compositor's Xwayland,
    or on the X server of a window manager's session (window_managers.py)."""

    name = "xcb"

    @staticmethod
    def prepare(session):
        session.x_ready()

    @staticmethod
    def x_window(panel):
        """The program's own window, not the frame mutter draws around it."""
        found = x_windows_of(panel.session, panel.program.process.pid)
        return AppWindow(panel.session, found[0]) if found else None

    @classmethod
    def position(cls, panel):
        """As the X server has it: Qt may not know it (under weston it thinks (0, 0))."""
        return cls.x_window(panel).geometry()[:2]

    @classmethod
    def shown(cls, panel):
        """Whether the program's window is mapped on Xwayland."""
        return cls.x_window(panel) is not None

    @classmethod
    def size_limits(cls, panel):
        """From WM_NORMAL_HINTS."""
        hints = cls.x_window(panel).size_hints()
        return {kind: hints.get(kind) for kind in ("minimum", "maximum")}

    @classmethod
    def sizes_given_since(cls, panel, offset):
        return [cls.x_window(panel).size()]

    @staticmethod
    def limits_for(panel, size):
        return [size]
