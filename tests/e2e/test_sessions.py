"""The real quorvane binary in the sessions of the desktops Debian's installer
offers: on a private X server with each desktop's window manager (openbox,
xfwm4, marco, muffin, metacity, kwin_x11; see window_managers.py), and in
Wayland sessions, headless (weston, mutter, kwin_wayland; see wayland.py),
with the program drawing natively through Wayland (qt6-wayland) and through
the compositor's Xwayland. The window is reached through AT-SPI, as a screen
reader reaches it: natively there is no X server to ask.

The figures each test prints (time to the first frame, per click, sizes)
are measurements, not limits.

Run by CTest as: /usr/bin/python3 test_sessions.py SESSION [unittest
arguments], SESSION one of the classes of SESSIONS below, with
QUORVANE_BINARY naming the built program. Exits with 77 when the session
cannot run on this machine, having said why."""

import re
import signal
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import accessible  # noqa: E402
import requirements  # noqa: E402
from windows import AppWindow  # noqa: E402
import wayland  # noqa: E402
import window_managers  # noqa: E402
from waiting import wait_until  # noqa: E402
from texts import (BUTTONS, CALL, LONG_OUTPUT, PAST_THE_SCREEN, PRINT_LONG_OUTPUT, PRINT_PAST_THE_SCREEN,  # noqa: E402
                   kill_done)

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests

# (class name, session, how Qt draws)
SESSIONS = [
    ("OpenboxX11", window_managers.Openbox, wayland.ThroughX),
    ("Xfwm4X11", window_managers.Xfwm4, wayland.ThroughX),
    ("MarcoX11", window_managers.Marco, wayland.ThroughX),
    ("MuffinX11", window_managers.Muffin, wayland.ThroughX),
    ("MetacityX11", window_managers.Metacity, wayland.ThroughX),
    ("KwinX11", window_managers.KWinX11, wayland.ThroughX),
    ("WestonWayland", wayland.Weston, wayland.Native),
    ("WestonXwayland", wayland.Weston, wayland.ThroughX),
    ("MutterWayland", wayland.Mutter, wayland.Native),
    ("MutterXwayland", wayland.Mutter, wayland.ThroughX),
    ("KwinWayland", wayland.KWin, wayland.Native),
    ("KwinXwayland", wayland.KWin, wayland.ThroughX),
]

# Qt 6.8's Wayland client warns when the compositor's text-input leave
# event for the window comes after the window's surface is gone, which a
# close may or may not bring about, as the two ends' timing falls: Qt's
# own noise about its own bookkeeping, never the program's. Any other line
# on standard error is the program's fault.
QT_LEAVE_AFTER_CLOSE = re.compile(r"qt\.qpa\.wayland\.textinput: .*::zwp_text_input_v3_leave\(wl_surface\*\) "
                                  r"Got leave event for surface 0x0 focused surface 0x[0-9a-f]+")
# at-spi2-core 2.62's registry asks every application on the accessibility
# bus for GetApplicationBusAddress, a method of the Application interface
# that Qt 6.11's bridge does not implement, and Qt says so: the toolkit and
# the accessibility bus talking past each other, never the program's doing.
QT_ATSPI_NO_BUS_ADDRESS = re.compile(r'qt\.accessibility\.atspi: AtSpiAdaptor::applicationInterface does not '
                                     r'implement "GetApplicationBusAddress" "/org/a11y/atspi/accessible/root"')
TOOLKIT_LINES = (QT_LEAVE_AFTER_CLOSE, QT_ATSPI_NO_BUS_ADDRESS)

SIDE = 400  # the window's width and height when it opens


class SessionTests:
    """The tests every session runs: one session for the whole class, one
    panel per test."""

    compositor = None  # a wayland.Compositor or window_managers.WindowManager class
    platform = None  # wayland.Native or wayland.ThroughX

    @classmethod
    def setUpClass(cls):
        requirements.quorvane_binary()
        cls.session = cls.start_session()
        accessible.connect(cls.session)

    @classmethod
    def start_session(cls):
        """The session, ready for the platform; skips the class, saying why,
        where this machine lacks what it needs. A session that has what it
        needs and still does not start (a check failing, a wait timing out)
        fails: that is a fault to see, not a machine to pass over."""
        try:
            session = cls.compositor(accessibility=True).__enter__()
        except (wayland.Unavailable, requirements.MissingTool) as why:
            raise unittest.SkipTest(f"{cls.compositor.program} cannot run here: {why}") from None
        cls.addClassCleanup(session.__exit__, None, None, None)  # also when the set-up fails
        cls.platform.prepare(session)
        return session

    def setUp(self):
        # A window manager that ended leaves a bare X server, where windows
        # still map and most of what a test looks at still holds.
        self.addCleanup(self.session.check_running)

    def report(self, figure):
        print(f"figure: {type(self).__name__}: {figure}", file=sys.stderr, flush=True)

    def start_panel(self):
        panel = wayland.Panel(self.session, self.platform)
        self.addCleanup(self.assert_nothing_on_standard_error, panel.program)
        self.addCleanup(panel.program.close)
        panel.wait_until_shown()
        return panel

    def assert_nothing_on_standard_error(self, program):
        said = [line for line in program.errors().splitlines()
                if not any(toolkit.fullmatch(line) for toolkit in TOOLKIT_LINES)]
        self.assertEqual(said, [], "quorvane wrote on standard error")

    def assert_fixed_size(self, panel, size):
        self.assertEqual(panel.window.size(), size)
        wait_until(lambda: panel.size_limits() in panel.fixed_at(size),
                   f"minimum and maximum size to hold the window at {size}: one of {panel.fixed_at(size)}",
                   seen=panel.size_limits)

    def act_on(self, panel, action):
        """Takes a window manager's action once the panel has the keyboard
        focus (its Start button has it then): a window manager gives a new
        window the focus in its own time, and keys pressed before that reach
        no window of the panel. Returns whether the action was offered."""
        self.wait_for_the_focus(panel)
        return self.session.perform(action)

    def close_through_the_window_manager(self, panel):
        """Closes the panel with the window manager's keys, once a key has
        reached it before. Qt names a window's user-time window
        (_NET_WM_USER_TIME_WINDOW) at the first key the window gets; were
        that the closing key, muffin would read the name while the window
        goes away, ask for that window's property changes unguarded, and
        end on the X error (BadWindow, request 2), about one close in 250
        on a busy machine: muffin's fault, which a user whose first key to
        the panel is Alt+F4 may meet as well. A window manager that ends
        here would fail the next test, not this one."""
        self.wait_for_the_focus(panel)
        if isinstance(self.session, window_managers.WindowManager):
            self.session.press_keys("Shift_L")
            window = wayland.ThroughX.x_window(panel).window
            said = lambda: self.session.run("xprop", "-id", window, "-notype", "_NET_WM_USER_TIME_WINDOW",
                                            "_NET_WM_USER_TIME").splitlines()
            wait_until(lambda: any("not found" not in line for line in said()),
                       "the panel to name its user time after a key", seen=said)
        return self.session.perform(self.session.CLOSE)

    def wait_for_the_focus(self, panel):
        start = panel.window.widgets()[0][BUTTONS.index("Start")]
        wait_until(lambda: "focused" in accessible.states(start), "the panel's Start button to have the focus",
                   seen=lambda: accessible.states(start))

    def press_start_after_the_window_manager(self, panel):
        """Keys are handled in order: once a space pressed after an action
        has pressed Start, which has the focus, the action was dealt with.
        Where no key can be pressed (kwin's virtual backend), kwin took the
        action before it answered the call that asked for it, and Start is
        pressed through AT-SPI."""
        if self.session.presses_keys:
            self.session.press_keys("space")
        else:
            accessible.press(panel.window.widgets()[0][BUTTONS.index("Start")])
        wait_until(lambda: panel.stand_ins.calls() == [CALL["Start"]], "Start to be pressed after the action",
                   seen=panel.stand_ins.calls)

    def skip_without_input(self):
        if self.session.no_input:
            self.skipTest(self.session.no_input)

    def test_opens_at_a_fixed_size(self):
        panel = self.start_panel()
        self.report(f"first frame {panel.first_frame:.2f} s after exec")
        self.assert_fixed_size(panel, (SIDE, SIDE))

    def test_each_button_writes_its_texts(self):
        panel = self.start_panel()
        seconds = accessible.check_every_button(self, panel.window, panel.stand_ins)
        self.report("press to output text: " + ", ".join(f"{case} {s:.3f} s" for case, s in seconds.items()))

    def test_long_output_grows_the_window_which_never_shrinks(self):
        panel = self.start_panel()
        box = panel.window.widgets()[2][0]
        kill = panel.window.widgets()[0][BUTTONS.index("KILL")]
        opened, opened_at = panel.window.size(), panel.position()

        panel.stand_ins.behave("killall", PRINT_LONG_OUTPUT)
        accessible.press(kill)
        wait_until(lambda: LONG_OUTPUT[-1] in accessible.text_of(box), "the long output")
        wait_until(lambda: not panel.window.hidden_parts(box, LONG_OUTPUT), "the long output shown whole",
                   seen=lambda: panel.window.hidden_parts(box, LONG_OUTPUT))
        grown, grown_at = panel.window.size(), panel.position()
        self.assertTrue(grown[0] > opened[0] and grown[1] > opened[1], f"grew from {opened} to {grown}")
        self.assert_fixed_size(panel, grown)

        panel.stand_ins.behave("killall", "echo 'apache2(941) killed'")
        accessible.press(kill)
        shorter = kill_done("apache2(941) killed\n")
        wait_until(lambda: accessible.text_of(box) == shorter, "the shorter output",
                   seen=lambda: accessible.text_of(box))
        self.assert_fixed_size(panel, grown)
        self.report(f"size {opened} at {opened_at}, after the long output {grown} at {grown_at}, "
                    f"after a shorter one {panel.window.size()} at {panel.position()}")
        self.report(f"grown within the screen, the window {where_it_stands(panel, opened_at, grown_at)}")

        panel.stand_ins.behave("killall", PRINT_PAST_THE_SCREEN)
        accessible.press(kill)
        wait_until(lambda: all(side > screen for side, screen in zip(panel.window.size(), wayland.SCREEN)),
                   "the window to grow past the screen's size", seen=panel.window.size)
        wait_until(lambda: PAST_THE_SCREEN[-1] in accessible.text_of(box), "the output past the screen")
        self.assert_fixed_size(panel, panel.window.size())
        self.report(f"grown past the screen's edges to {panel.window.size()}, the window "
                    f"{where_it_stands(panel, opened_at, panel.position())}")

    def test_ends_with_status_0(self):
        ways = {
            "SIGTERM": lambda panel: panel.program.process.send_signal(signal.SIGTERM),
            "closed by the window manager": self.close_through_the_window_manager,
        }
        for way, end in ways.items():
            with self.subTest(way):
                if way != "SIGTERM":
                    self.skip_without_input()
                panel = self.start_panel()
                end(panel)
                self.assertEqual(panel.program.wait_for_end(timeout=5), 0, panel.program.log())

    def test_maximize_from_the_compositor_keeps_the_size(self):
        self.skip_without_input()
        self.assert_maximize_enlarges_a_resizable_window()
        panel = self.start_panel()
        given = panel.sizes_given_since(panel.since)[-1:]
        keys_pressed = self.session.log_size()
        offered = self.act_on(panel, self.session.MAXIMIZE)
        self.press_start_after_the_window_manager(panel)
        self.assertEqual(set(panel.sizes_given_since(keys_pressed)) - set(given), set(),
                         f"the compositor was given another size than {given}")
        self.assert_fixed_size(panel, (SIDE, SIDE))
        self.report(f"maximize {'taken' if offered else 'not offered'}, size kept")

    def resizable_window(self, name):
        """An xmessage window of this name, which takes any size, focused:
        its process (ended with the test) and its window, found by its class
        since mutter 48 draws the frame of an X window as another window
        with the same title."""
        probe = self.session.spawn(["xmessage", "-name", name, "a resizable window"])
        self.addCleanup(lambda: (probe.kill(), probe.wait()))
        found = wait_until(lambda: self.session.run("xdotool", "search", "--onlyvisible", "--classname",
                                                    f"^{name}$").split(), "the xmessage window")
        self.session.focus(found[0])
        return probe, AppWindow(self.session, found[0])

    def assert_maximize_enlarges_a_resizable_window(self):
        """Keeping the size means something only if, in this session, the
        same request does enlarge a window that allows it."""
        self.session.x_ready()
        probe, window = self.resizable_window("maximize-probe")
        self.assertTrue(self.session.perform(self.session.MAXIMIZE, offered=True), "maximize not offered for xmessage")
        wait_until(lambda: window.size()[0] > wayland.SCREEN[0] // 2, "xmessage to be maximized",
                   seen=window.size)
        probe.kill()
        probe.wait()


class UserResizeTests:
    """What a user of an X window manager does to a window besides: drag
    its frame's corner, resize it with the keyboard. Each way first has to
    resize a window that allows it, or the panel keeping its size would mean
    nothing."""

    def test_a_users_resize_keeps_the_size(self):
        ways = {"dragging the frame's corner": self.drag_the_corner, "the keyboard resize": self.resize_by_keyboard}
        for way, resize in ways.items():
            with self.subTest(way):
                self.assert_resizes_a_resizable_window(way, resize)
                panel = self.start_panel()
                self.wait_for_the_focus(panel)
                offered = resize(wayland.ThroughX.x_window(panel))
                self.press_start_after_the_window_manager(panel)
                self.assert_fixed_size(panel, (SIDE, SIDE))
                self.report(f"{way}: {'taken' if offered else 'not offered'}, size kept")
                panel.program.close()  # before the next way's window comes

    def drag_the_corner(self, window, resizable=False):
        """On a window that may grow, drags again until it has grown: a
        muffin that has just mapped a window now and then lets a first drag
        go by, as a user who tries again would find."""
        def drag():
            start = window_managers.corner_grip(window)
            self.session.drag(start, (start[0] + 120, start[1] + 90))
            return not resizable or window.size() != before
        before = window.size()
        wait_until(drag, "a drag of the frame's corner to resize the window", interval=0.3, seen=window.size)
        return True

    def resize_by_keyboard(self, window, resizable=False):
        """Starts the keyboard resize, widens and heightens the window with
        the arrow keys, ends it with Return. On a window that may grow, each
        arrow is pressed until the window grew that way: muffin takes the
        first arrow for choosing the edge to move, and xfwm4 lets an arrow
        pressed right after it moved the pointer go to the window."""
        if not self.session.perform(self.session.KEYBOARD_RESIZE, offered=resizable):
            return False
        before = window.size()
        for axis, key in enumerate(("Right", "Down")):
            if resizable:
                wait_until(lambda: self.session.press_keys(key) or window.size()[axis] > before[axis],
                           f"{key} to resize the window", interval=0.1, seen=window.size)
            else:
                for _ in range(5):
                    self.session.press_keys(key)
        self.session.press_keys("Return")
        return True

    def assert_resizes_a_resizable_window(self, way, resize):
        probe, window = self.resizable_window("resize-probe")
        before = window.size()
        self.assertTrue(resize(window, resizable=True), f"{way} not offered for xmessage")
        wait_until(lambda: all(now > then for now, then in zip(window.size(), before)),
                   f"{way} to make xmessage larger than {before}", seen=window.size)
        probe.kill()
        probe.wait()


def where_it_stands(panel, opened_at, grown_at):
    """Whether a grown window kept its top-left corner, was moved so that
    its frame stands flush with the screen's right and bottom edges, or was
    moved elsewhere."""
    if not isinstance(grown_at, tuple):
        return f"stands where only the compositor knows (position {grown_at})"
    if grown_at == opened_at:
        return f"kept its top-left corner at {grown_at}"
    window = wayland.ThroughX.x_window(panel)
    x, y, width, height = window.geometry()
    _, right, _, bottom = window.frame_extents()
    flush = [edge for edge, end, screen in (("right", x + width + right, wayland.SCREEN[0]),
                                            ("bottom", y + height + bottom, wayland.SCREEN[1])) if end == screen]
    return f"moved from {opened_at} to {grown_at}" + (f", flush with the screen's {' and '.join(flush)} edge"
                                                      + ("s" if len(flush) > 1 else "") if flush else "")


for _name, _session, _platform in SESSIONS:
    _bases = (SessionTests, UserResizeTests) if issubclass(_session, window_managers.WindowManager) else (SessionTests,)
    globals()[_name] = type(_name, (*_bases, unittest.TestCase), {"compositor": _session, "platform": _platform})


def main():
    result = unittest.main(verbosity=2, exit=False).result
    if result.wasSuccessful() and result.skipped and result.testsRun == 0:
        sys.exit(SKIPPED)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
