"""The real quorvane binary in the Wayland sessions Debian desktops run: weston
and mutter (GNOME's compositor), each with the program drawing natively
through Wayland (qt6-wayland) and through the compositor's Xwayland, all
headless (see wayland.py). The window is reached through AT-SPI, as a screen
reader reaches it: natively there is no X server to ask.

The figures each test prints (time to the first frame, per click, sizes)
are measurements, not limits.

Run by CTest as: /usr/bin/python3 test_sessions.py SESSION [unittest
arguments], SESSION one of the classes of SESSIONS below, with
QUORVANE_BINARY naming the built program. Exits with 77 when the session
cannot run on this machine, having said why."""

import os
import re
import signal
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accessible  # noqa: E402
import harness  # noqa: E402
import wayland  # noqa: E402
from harness import wait_until  # noqa: E402
from texts import BUTTONS, CALL, LONG_OUTPUT, PRINT_LONG_OUTPUT, kill_done  # noqa: E402

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests

# (class name, compositor, how Qt draws)
SESSIONS = [
    ("WestonWayland", wayland.Weston, wayland.Native),
    ("WestonXwayland", wayland.Weston, wayland.ThroughXwayland),
    ("MutterWayland", wayland.Mutter, wayland.Native),
    ("MutterXwayland", wayland.Mutter, wayland.ThroughXwayland),
]

# Qt 6.8's Wayland client warns when the compositor's text-input leave
# event for the window comes after the window's surface is gone, which a
# close may or may not bring about, as the two ends' timing falls: Qt's
# own noise about its own bookkeeping, never the program's. Any other line
# on standard error is the program's fault.
QT_LEAVE_AFTER_CLOSE = re.compile(r"qt\.qpa\.wayland\.textinput: .*::zwp_text_input_v3_leave\(wl_surface\*\) "
                                  r"Got leave event for surface 0x0 focused surface 0x[0-9a-f]+")

SIDE = 400  # the window's width and height when it opens


class SessionTests:
    """The tests every session runs: one session for the whole class, one
    panel per test."""

    compositor = None  # a wayland.Compositor class
    platform = None  # wayland.Native or wayland.ThroughXwayland

    @classmethod
    def setUpClass(cls):
        harness.quorvane_binary()
        cls.session = cls.start_session()
        accessible.connect(cls.session)

    @classmethod
    def start_session(cls):
        """The session, ready for the platform; skips the class, saying why,
        where it cannot run."""
        try:
            session = cls.compositor(accessibility=True).__enter__()
        except (wayland.Unavailable, AssertionError) as why:
            raise unittest.SkipTest(f"{cls.compositor.program} cannot run here: {why}") from None
        cls.addClassCleanup(session.__exit__, None, None, None)  # also when the set-up fails
        try:
            cls.platform.prepare(session)
        except AssertionError as why:
            raise unittest.SkipTest(f"{cls.compositor.program} cannot run X programs here: {why}") from None
        return session

    def report(self, figure):
        print(f"figure: {type(self).__name__}: {figure}", file=sys.stderr, flush=True)

    def start_panel(self):
        panel = wayland.Panel(self.session, self.platform)
        self.addCleanup(self.assert_nothing_on_standard_error, panel.program)
        self.addCleanup(panel.program.close)
        panel.wait_until_shown()
        return panel

    def assert_nothing_on_standard_error(self, program):
        said = [line for line in program.errors().splitlines() if not QT_LEAVE_AFTER_CLOSE.fullmatch(line)]
        self.assertEqual(said, [], "quorvane wrote on standard error")

    def assert_fixed_size(self, panel, size):
        self.assertEqual(panel.window.size(), size)
        wait_until(lambda: panel.size_limits() in panel.fixed_at(size),
                   f"minimum and maximum size to hold the window at {size}: one of {panel.fixed_at(size)}",
                   seen=panel.size_limits)

    def press_keys_on(self, panel, *keysyms):
        """Presses keys once the panel has the keyboard focus (its Start button
        has it then): a compositor gives a new window the focus in its own
        time, and keys pressed before that reach no window of the panel."""
        start = panel.window.widgets()[0][BUTTONS.index("Start")]
        wait_until(lambda: "focused" in accessible.states(start), "the panel's Start button to have the focus",
                   seen=lambda: accessible.states(start))
        self.session.press_keys(*keysyms)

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

    def test_ends_with_status_0(self):
        ways = {
            "SIGTERM": lambda panel: panel.program.process.send_signal(signal.SIGTERM),
            "closed by the compositor": lambda panel: self.press_keys_on(panel, *self.session.CLOSE),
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
        self.press_keys_on(panel, *self.session.MAXIMIZE)
        # Keys are handled in order: once the space after them has pressed
        # Start, which has the focus, the request to maximize was dealt with.
        self.session.press_keys("space")
        wait_until(lambda: panel.stand_ins.calls() == [CALL["Start"]], "the space key to press Start",
                   seen=panel.stand_ins.calls)
        self.assertEqual(set(panel.sizes_given_since(keys_pressed)) - set(given), set(),
                         f"the compositor was given another size than {given}")
        self.assert_fixed_size(panel, (SIDE, SIDE))

    def assert_maximize_enlarges_a_resizable_window(self):
        """Keeping the size means something only if, in this session, the
        same request does enlarge a window that allows it."""
        self.session.x_ready()
        probe = self.session.spawn(["xmessage", "-name", "maximize-probe", "a resizable window"])
        self.addCleanup(lambda: (probe.kill(), probe.wait()))
        # By its class: mutter 48 draws the frame of an X window as another
        # window with the same title.
        found = wait_until(lambda: self.session.run("xdotool", "search", "--onlyvisible", "--classname",
                                                    "^maximize-probe$").split(), "the xmessage window")
        window = harness.AppWindow(self.session, found[0])
        self.session.press_keys(*self.session.MAXIMIZE)
        wait_until(lambda: window.size()[0] > wayland.SCREEN[0] // 2, "xmessage to be maximized",
                   seen=window.size)
        probe.kill()
        probe.wait()


for _name, _compositor, _platform in SESSIONS:
    globals()[_name] = type(_name, (SessionTests, unittest.TestCase),
                            {"compositor": _compositor, "platform": _platform})


def main():
    result = unittest.main(verbosity=2, exit=False).result
    if result.wasSuccessful() and result.skipped and result.testsRun == 0:
        sys.exit(SKIPPED)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
