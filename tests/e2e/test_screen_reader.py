"""The real quorvane binary as a screen reader meets it: every widget reached
through AT-SPI with its role and name, the buttons pressed through their
accessible action (see accessible.py).

Run by CTest as: /usr/bin/python3 test_screen_reader.py [unittest arguments],
with QUORVANE_BINARY naming the built program."""

import ctypes
import os
import pwd
import subprocess
import sys
import tempfile
import types
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import accessibility_lookup  # noqa: E402
import accessible  # noqa: E402
import requirements  # noqa: E402
import waiting  # noqa: E402
from accessible import extents, press, states, text_of  # noqa: E402
from panel import Program  # noqa: E402
from sessions import Desktop  # noqa: E402
from stand_ins import StandIns  # noqa: E402
from waiting import wait_until  # noqa: E402
from texts import BUTTONS, LONG_OUTPUT, PRINT_LONG_OUTPUT, credit_line  # noqa: E402


class SessionBusSelection:
    """Holds, on an X display, the selection by which dbus-launch finds the
    session bus of this user on this machine that it started there, with no
    address on its owner's window: libdbus's autolaunch of a session bus
    (dbus-launch --autolaunch, of dbus-x11) then ends in an error instead of
    starting one. Where dbus-launch is not installed, nothing would start
    one anyway. The selection is held as long as this object's connection."""

    def __init__(self, display):
        machine = subprocess.run(["dbus-uuidgen", "--get"], capture_output=True, text=True)
        self.x = None
        if machine.returncode != 0:
            return  # without a machine id, libdbus autolaunches nothing
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x.XGetSelectionOwner.restype = ctypes.c_ulong
        x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.connection = x.XOpenDisplay(display.encode())
        if not self.connection:
            raise AssertionError(f"cannot open the X display {display}")
        self.x = x
        name = f"_DBUS_SESSION_BUS_SELECTION_{pwd.getpwuid(os.getuid()).pw_name}_{machine.stdout.strip()}"
        selection = x.XInternAtom(self.connection, name.encode(), False)
        window = x.XCreateSimpleWindow(self.connection, x.XDefaultRootWindow(self.connection), 0, 0, 1, 1, 0, 0, 0)
        x.XSetSelectionOwner(self.connection, selection, window, 0)  # 0: CurrentTime
        if x.XGetSelectionOwner(self.connection, selection) != window:  # a round trip: the server has it
            raise AssertionError(f"could not take the X selection {name}")

    def release(self):
        if self.x is not None:
            self.x.XCloseDisplay(self.connection)
            self.x = None


class ScreenReader(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        requirements.quorvane_binary()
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
        self.assertEqual(text_of(box), credit_line())

        # Stacked from the top in one column; the box in a column as wide, to the right.
        stack = [extents(w) for w in buttons + labels]
        self.assertEqual(sorted(stack, key=lambda e: e[1]), stack)
        self.assertEqual({x for x, _, _, _ in stack}, {stack[0][0]})
        box_x, _, box_width, _ = extents(box)
        self.assertEqual(box_width, stack[0][2], "the two columns are equally wide")
        self.assertGreater(box_x, stack[0][0] + stack[0][2] - 1)

        for widget in accessibility_lookup.found_in(self.window.frame, showing=True):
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
        The panel connects to the bus the property names, which only its
        own look at the property tells Qt, and serves it: every label and
        button is there, and each is pressed. (Qt 6.4 would connect and
        never publish the window, had the start-up not told its bridge
        again: see accessibility_bus.h.) No session bus can be started for
        it either: where dbus-x11 is installed, libdbus would otherwise
        start one under the panel (dbus-launch --autolaunch), and Qt would
        find the accessibility bus through that."""
        address = self.desktop.run("dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                                   "/org/a11y/bus", "org.a11y.Bus.GetAddress", check=True).strip()
        self.desktop.run("xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", address, check=True)
        without_session_bus = types.SimpleNamespace(
            env={k: v for k, v in self.desktop.env.items() if k != "DBUS_SESSION_BUS_ADDRESS"})
        self.addCleanup(SessionBusSelection(self.desktop.env["DISPLAY"]).release)
        reached = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"],
                                 env=without_session_bus.env, capture_output=True, timeout=waiting.DEFAULT_TIMEOUT)
        self.assertNotEqual(reached.returncode, 0, "a session bus is reached, or was started, without the "
                            f"desktop's: {reached.stdout.decode(errors='replace')}")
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
