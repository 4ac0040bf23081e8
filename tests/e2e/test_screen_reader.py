"""The real quorvane binary as a screen reader meets it: every widget reached
through AT-SPI with its role and name, the buttons pressed through their
accessible action (see accessible.py).

Run by CTest as: /usr/bin/python3 test_screen_reader.py [unittest arguments],
with QUORVANE_BINARY naming the built program."""

import os
import sys
import tempfile
import types
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accessible  # noqa: E402
import harness  # noqa: E402
from accessible import extents, press, states, text_of  # noqa: E402
from harness import Desktop, Program, StandIns, wait_until  # noqa: E402
from texts import BUTTONS, LONG_OUTPUT, PRINT_LONG_OUTPUT  # noqa: E402


class ScreenReader(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        harness.quorvane_binary()
        cls.desktop = Desktop(accessibility=True).__enter__()
        cls.addClassCleanup(cls.desktop.__exit__, None, None, None)  # also when the set-up fails
        accessible.connect(cls.desktop)

    def setUp(self):
        self.stand_ins = StandIns(tempfile.mkdtemp(dir=self.desktop.dir))
        self.program = Program(self.desktop, self.stand_ins, env=accessible.ENV)
        self.addCleanup(self.program.close)
        self.window = accessible.Window(self.program)

    def test_every_widget_has_its_role_and_name(self):
        pyatspi = accessible.pyatspi
        self.assertEqual(self.window.frame.getRole(), pyatspi.ROLE_FRAME, "announced as an application window")
        buttons, labels, texts = self.window.widgets()
        self.assertEqual([b.name for b in buttons], BUTTONS)
        self.assertEqual([label.name for label in labels], ["order:", "version: 1.0 Alpha"])
        self.assertEqual(len(texts), 1, "one output box")
        box = texts[0]
        self.assertTrue(box.name, "the output box has an accessible name")
        self.assertTrue({"editable", "multi line", "focusable"} <= states(box), states(box))
        self.assertEqual(text_of(box),
                         "Quorvane by " + os.environ.get("QUORVANE_PUBLISHER_ADDRESS", "quorvane.org"))

        # Stacked from the top in one column; the box in a column as wide, to the right.
        stack = [extents(w) for w in buttons + labels]
        self.assertEqual(sorted(stack, key=lambda e: e[1]), stack)
        self.assertEqual({x for x, _, _, _ in stack}, {stack[0][0]})
        box_x, _, box_width, _ = extents(box)
        self.assertEqual(box_width, stack[0][2], "the two columns are equally wide")
        self.assertGreater(box_x, stack[0][0] + stack[0][2] - 1)

        for widget in accessible.showing_descendants(self.window.frame):
            with self.subTest(role=widget.getRoleName(), name=widget.name):
                self.assertNotIn(widget.getRole(), (pyatspi.ROLE_UNKNOWN, pyatspi.ROLE_INVALID,
                                                    pyatspi.ROLE_SCROLL_BAR))
                if "focusable" in states(widget):
                    self.assertTrue(widget.name, "a widget the keyboard reaches has a name")

    def test_pressing_through_accessibility_writes_status_and_output(self):
        accessible.check_every_button(self, self.window, self.stand_ins)

    def test_long_output_shows_in_full_without_scroll_bars(self):
        buttons, _, texts = self.window.widgets()
        self.stand_ins.behave("killall", PRINT_LONG_OUTPUT)
        press(buttons[BUTTONS.index("KILL")])
        wait_until(lambda: LONG_OUTPUT[-1] in text_of(texts[0]), "the long output")
        # The box has room for every line at full length.
        self.assertEqual(self.window.hidden_parts(texts[0], LONG_OUTPUT), [])

    def test_reached_without_a_session_bus_through_the_displays_property(self):
        """As under pkexec: no session bus, and no word of the accessibility
        bus but the X root window's AT_SPI_BUS property, which at-spi2-core
        sets for such programs; nor is Qt told to serve the bus regardless.
        The panel connects to the bus the property names and serves it:
        every label and button is there, and each is pressed. (Qt 6.4 would
        connect and never publish the window, had the start-up not told its
        bridge again: see accessibility_bus.h.)"""
        address = self.desktop.run("dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                   "/org/a11y/bus", "org.a11y.Bus.GetAddress", check=True).strip()
        self.desktop.run("xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", address, check=True)
        without_session_bus = types.SimpleNamespace(
            env={k: v for k, v in self.desktop.env.items() if k != "DBUS_SESSION_BUS_ADDRESS"})
        stand_ins = StandIns(tempfile.mkdtemp(dir=self.desktop.dir))
        program = Program(without_session_bus, stand_ins)
        self.addCleanup(program.close)
        wait_until(lambda: program.check_running("connecting") or program.process.pid in self.clients(address),
                   "quorvane to connect to the accessibility bus the root window names",
                   seen=lambda: self.clients(address))
        window = accessible.Window(program)
        buttons, labels, _ = window.widgets()
        self.assertEqual([b.name for b in buttons], BUTTONS)
        self.assertEqual([label.name for label in labels], ["order:", "version: 1.0 Alpha"])
        accessible.check_every_button(self, window, stand_ins)

    def clients(self, address):
        """The process ids of the connections on the bus at this address."""
        def call(method, *arguments):
            return self.desktop.run("dbus-send", f"--bus={address}", "--print-reply=literal",
                                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    f"org.freedesktop.DBus.{method}", *arguments).split()
        # A connection that went away since the list was made answers nothing.
        pids = (call("GetConnectionUnixProcessID", f"string:{name}") for name in call("ListNames")
                if name.startswith(":"))
        return {int(pid[-1]) for pid in pids if pid}


if __name__ == "__main__":
    unittest.main(verbosity=2)
