"""The real quorvane binary on a real X server, used as a person would: the
mouse and keyboard through xdotool, the output box read through the
clipboard, the window closed the way the window manager closes it.

Run by CTest as: /usr/bin/python3 test_user.py [unittest arguments], with
QUORVANE_BINARY naming the built program."""

import os
import signal
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import processes  # noqa: E402
import requirements  # noqa: E402
from panel import Panel  # noqa: E402
from sessions import Desktop  # noqa: E402
from stand_ins import StandIns  # noqa: E402
from waiting import wait_until  # noqa: E402
from windows import AppWindow  # noqa: E402
from texts import BUTTONS, CALL, CLICK_CASES, kill_done  # noqa: E402


class OnDesktop(unittest.TestCase):
    """One private desktop for all tests of a class; one panel per test."""

    screen = "1280x1024x24"

    @classmethod
    def setUpClass(cls):
        requirements.quorvane_binary()
        cls.desktop = Desktop(screen=cls.screen).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.__exit__(None, None, None)

    def start_panel(self, env=None):
        stand_ins = StandIns(tempfile.mkdtemp(dir=self.desktop.dir))
        panel = Panel(self.desktop, stand_ins, env=env)
        self.addCleanup(panel.close)
        return panel, stand_ins

    def locate_buttons(self, panel):
        # Right after mapping, the window may not be drawn yet.
        seen = []
        rows = wait_until(lambda: (seen.append(panel.button_rows()) or len(seen[-1]) == len(BUTTONS)) and seen[-1],
                          f"the {len(BUTTONS)} buttons stacked in the left column",
                          seen=lambda: f"button rows {seen[-1]}")
        self.assertLess(rows[0][0], panel.size()[1] // 10, "the stack starts at the top of the window")
        return rows


class Window(OnDesktop):

    def test_window_has_a_fixed_size_in_device_pixels(self):
        self.assert_size_request_granted_to_an_ordinary_window()
        # (QT_SCALE_FACTOR, expected width and height in device pixels)
        for scale, side in [(None, 400), ("2", 800)]:
            with self.subTest(scale=scale):
                panel, _ = self.start_panel(env={"QT_SCALE_FACTOR": scale} if scale else None)
                self.assertEqual(panel.size(), (side, side))
                hints = panel.size_hints()
                self.assertEqual(hints.get("minimum"), (side, side), hints)
                self.assertEqual(hints.get("maximum"), (side, side), hints)
                self.assert_size_request_refused(panel)
                panel.close()

    def test_growth_past_the_screen_keeps_the_top_left_corner(self):
        """An output several screens tall or wide makes the window grow to the
        right and downwards from where it stands, so its title bar and its
        buttons stay in reach. (openbox keeps a tenth of any window on the
        screen: outputs more than ten screens large still move it.)"""
        screen_width, screen_height = (int(n) for n in self.screen.split("x")[:2])
        cases = [
            ("tall", "i=0; while [ $i -lt 250 ]; do echo \"apache2($i) killed\"; i=$((i+1)); done",
             lambda size: size[1] > 3 * screen_height),
            ("wide", "printf '%0350d\\n' 0", lambda size: size[0] > 3 * screen_width),
        ]
        for case, behaviour, grown in cases:
            with self.subTest(case):
                panel, stand_ins = self.start_panel()
                try:
                    self.check_growth_keeps_top_left_corner(panel, stand_ins, behaviour, grown)
                finally:
                    panel.close()  # a grown window left behind would cover the next one

    def check_growth_keeps_top_left_corner(self, panel, stand_ins, behaviour, grown):
        rows = self.locate_buttons(panel)
        before = panel.geometry()
        stand_ins.behave("killall", behaviour)
        panel.click_button(BUTTONS.index("KILL"), rows)
        wait_until(lambda: grown(panel.size()), "the window to grow past the screen", seen=panel.geometry)
        self.assertEqual(panel.geometry()[:2], before[:2], "the top-left corner moved")
        # The buttons are where they were: Stop still answers a click there.
        stand_ins.behave("systemctl", "exit 0")
        panel.click_button(BUTTONS.index("Stop"), rows)
        wait_until(lambda: stand_ins.calls()[-1:] == [CALL["Stop"]], "Stop to be clicked", seen=stand_ins.calls)
        self.assertEqual(panel.geometry()[:2], before[:2], "the top-left corner moved")

    def assert_size_request_granted_to_an_ordinary_window(self):
        """The refusal below means something only if, on this desktop, the
        same request does resize a window that allows it."""
        probe = self.desktop.spawn(["xmessage", "-name", "size-probe", "a resizable window"])
        self.addCleanup(lambda: (probe.kill(), probe.wait()))
        window = wait_until(lambda: self.desktop.find_windows("^size-probe$"), "the xmessage window", timeout=30)[0]
        self.desktop.xdotool("windowsize", window, "321", "234")
        size = lambda: AppWindow(self.desktop, window).size()
        wait_until(lambda: size() == (321, 234), "xmessage to be resized", seen=size)
        probe.kill()

    def assert_size_request_refused(self, panel):
        """Asks for other sizes, as dragging an edge does, then for a move:
        the window manager handles requests in order, so once the window has
        moved, the resizes were dealt with too."""
        before = panel.geometry()
        for width, height in [(before[2] + 200, before[3] + 100), (before[2] // 2, before[3] // 2)]:
            self.desktop.xdotool("windowsize", panel.window, str(width), str(height))
        target = (before[0] // 2 + 7, before[1] // 2 + 5)
        self.desktop.xdotool("windowmove", panel.window, *map(str, target))
        moved = wait_until(lambda: (lambda g: g if g[:2] != before[:2] else None)(panel.geometry()),
                           "the window to move")
        self.assertEqual(moved[2:], before[2:], "a request for another size was granted")


class Clicks(OnDesktop):

    def test_each_click_writes_its_text(self):
        panel, stand_ins = self.start_panel()
        rows = self.locate_buttons(panel)
        for number, (case, button, behaviour, expected) in enumerate(CLICK_CASES):
            with self.subTest(case):
                # The user's own text first, so that the box visibly changes.
                panel.replace_output(f"typed by the user {number}")
                program = CALL[button].split()[0]
                stand_ins.behave(program, behaviour)
                calls_before = stand_ins.calls()
                panel.click_button(BUTTONS.index(button), rows)
                panel.wait_for_output(expected)
                self.assertEqual(stand_ins.calls(), calls_before + [CALL[button]])


class Keyboard(OnDesktop):

    def test_tab_moves_focus_down_the_stack_and_space_presses(self):
        panel, stand_ins = self.start_panel()
        panel.activate()
        expected_calls = []

        def press(keys, button):
            panel.keys(*keys)
            expected_calls.append(CALL[button])
            wait_until(lambda: stand_ins.calls() == expected_calls, f"{' '.join(keys)} to press {button}",
                       seen=stand_ins.calls)

        # The first button has the focus when the window opens.
        press(["space"], "Start")
        for button in ["Stop", "Restart", "KILL"]:
            press(["Tab", "space"], button)
        panel.wait_for_output(kill_done(""))

        # Reading the box left the focus in it with everything selected: put
        # the cursor at the start, go back to KILL, then Tab into the box,
        # which keeps the next Tab for itself.
        panel.keys("ctrl+Home")
        press(["shift+Tab", "space"], "KILL")
        panel.wait_for_output(kill_done(""))
        panel.keys("ctrl+Home", "shift+Tab", "Tab", "Tab")
        panel.wait_for_output("\t" + kill_done(""))

        # Shift+Tab walks back up the stack from the box.
        for button in ["KILL", "Restart", "Stop", "Start"]:
            press(["shift+Tab", "space"], button)


class Ending(OnDesktop):

    ways = {
        "closed by the window manager": lambda panel: panel.close_as_window_manager(),
        "SIGTERM": lambda panel: panel.process.send_signal(signal.SIGTERM),
        "SIGINT": lambda panel: panel.process.send_signal(signal.SIGINT),
        "SIGHUP, as when its terminal is closed": lambda panel: panel.process.send_signal(signal.SIGHUP),
    }

    # What is still at work when the panel is ended: nothing, the click
    # handler waiting for Stop's command, or a Start task waiting for its own.
    at_work = {
        "nothing": None,
        "Stop waiting": "Stop",
        "a Start task running": "Start",
    }

    def test_ends_with_status_0_at_once(self):
        for way, end in self.ways.items():
            for at_work, button in self.at_work.items():
                with self.subTest(way=way, at_work=at_work):
                    self.check_ending(end, button)

    def check_ending(self, end, button):
        panel, stand_ins = self.start_panel()
        stand_in = None
        if button is not None:
            verb = button.lower()
            stand_ins.behave("systemctl", stand_ins.waiting_behaviour(verb))
            panel.click_button(BUTTONS.index(button), self.locate_buttons(panel))
            stand_in = wait_until(lambda: stand_ins.pid_of(verb), f"the stand-in systemctl {verb} to start")
        end(panel)
        # At once: well before the stand-in the panel waits for would ever end.
        self.assertEqual(panel.wait_for_end(timeout=5), 0, panel.log())
        self.assertEqual(panel.errors(), "", "what the panel wrote on standard error while ending")
        if stand_in is not None:
            self.assertTrue(processes.is_running(stand_in), "the command the panel waited for was left running")
            os.kill(stand_in, signal.SIGKILL)
            wait_until(lambda: not processes.is_running(stand_in), "the stand-in to end")


if __name__ == "__main__":
    unittest.main(verbosity=2)
