"""The real quorvane binary as a screen reader meets it: every widget reached
through AT-SPI (pyatspi, from Debian's python3-pyatspi) with its role and
name, the buttons pressed through their accessible action.

Run by CTest as: /usr/bin/python3 test_screen_reader.py [unittest arguments],
with QUORVANE_BINARY naming the built program."""

import os
import sys
import tempfile
import unittest
import warnings

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Desktop, Panel, StandIns, wait_until  # noqa: E402
from texts import BUTTONS, CALL, CLICK_CASES, STATUS  # noqa: E402

pyatspi = None  # imported once the private session bus and display are set


def states(accessible):
    return {pyatspi.stateToString(state) for state in accessible.getState().getStates()}


def showing_descendants(accessible):
    for child in accessible:
        if child is not None and "showing" in states(child):
            yield child
            yield from showing_descendants(child)


def press(accessible):
    action = accessible.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    assert "Press" in names, f"{accessible.name!r} offers no Press action, only {names}"
    assert action.doAction(names.index("Press")), f"pressing {accessible.name!r} was refused"


class ScreenReader(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        global pyatspi
        harness.quorvane_binary()
        cls.desktop = Desktop(accessibility=True).__enter__()
        try:
            # pyatspi finds the accessibility bus through the session bus and
            # the display, and only looks when first imported.
            for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
                os.environ[name] = cls.desktop.env[name]
            # Its own use of deprecated calls is none of this test's business.
            warnings.filterwarnings("ignore", category=DeprecationWarning, module=r"pyatspi\b")
            warnings.filterwarnings("ignore", category=ImportWarning)
            try:
                import pyatspi as module
            except ImportError as error:
                raise harness.MissingTool(f"needed but not installed: pyatspi (package python3-pyatspi) "
                                          f"for {sys.executable}: {error}") from None
            pyatspi = module
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desktop.__exit__(None, None, None)

    def setUp(self):
        self.stand_ins = StandIns(tempfile.mkdtemp(dir=self.desktop.dir))
        self.panel = Panel(self.desktop, self.stand_ins, env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        self.addCleanup(self.panel.close)
        self.window = self.find_window()

    def find_window(self):
        desktop = pyatspi.Registry.getDesktop(0)

        def probe():
            for application in desktop:
                if application is not None and application.get_process_id() == self.panel.process.pid:
                    return [w for w in application if w is not None and w.name == harness.window_title()]
            return None
        return wait_until(probe, "quorvane's window on the accessibility bus")[0]

    def widgets(self):
        """The window's widgets by role: buttons and labels in stack order, the text boxes."""
        children = list(showing_descendants(self.window))
        by_role = lambda role: sorted((c for c in children if c.getRole() == role),
                                      key=lambda c: self.extents(c)[1])
        return by_role(pyatspi.ROLE_PUSH_BUTTON), by_role(pyatspi.ROLE_LABEL), by_role(pyatspi.ROLE_TEXT)

    @staticmethod
    def extents(accessible):
        box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height

    def test_every_widget_has_its_role_and_name(self):
        # Roles compared as constants: their names differ between AT-SPI versions.
        self.assertEqual(self.window.getRole(), pyatspi.ROLE_FRAME, "announced as an application window")
        buttons, labels, texts = self.widgets()
        self.assertEqual([b.name for b in buttons], BUTTONS)
        self.assertEqual([label.name for label in labels], ["order:", "version: 1.0 Alpha"])
        self.assertEqual(len(texts), 1, "one output box")
        box = texts[0]
        self.assertTrue(box.name, "the output box has an accessible name")
        self.assertTrue({"editable", "multi line", "focusable"} <= states(box), states(box))
        self.assertEqual(box.queryText().getText(0, -1),
                         "Quorvane by " + os.environ.get("QUORVANE_PUBLISHER_ADDRESS", "quorvane.org"))

        # Stacked from the top in one column; the box in a column as wide, to the right.
        stack = [self.extents(w) for w in buttons + labels]
        self.assertEqual(sorted(stack, key=lambda e: e[1]), stack)
        self.assertEqual({x for x, _, _, _ in stack}, {stack[0][0]})
        box_x, _, box_width, _ = self.extents(box)
        self.assertEqual(box_width, stack[0][2], "the two columns are equally wide")
        self.assertGreater(box_x, stack[0][0] + stack[0][2] - 1)

        for widget in showing_descendants(self.window):
            role = widget.getRole()
            with self.subTest(role=widget.getRoleName(), name=widget.name):
                self.assertNotIn(role, (pyatspi.ROLE_UNKNOWN, pyatspi.ROLE_INVALID, pyatspi.ROLE_SCROLL_BAR))
                if "focusable" in states(widget):
                    self.assertTrue(widget.name, "a widget the keyboard reaches has a name")

    def test_pressing_through_accessibility_writes_status_and_output(self):
        buttons, labels, texts = self.widgets()
        button = {b.name: b for b in buttons}
        status, box = labels[0], texts[0]
        for number, (case, name, behaviour, expected) in enumerate(CLICK_CASES):
            with self.subTest(case):
                marker = f"set by the screen reader {number}"
                self.assertTrue(box.queryEditableText().setTextContents(marker))
                read = lambda: box.queryText().getText(0, -1)
                wait_until(lambda: read() == marker, "the box to take the marker", seen=read)
                self.stand_ins.behave(CALL[name].split()[0], behaviour)
                press(button[name])
                wait_until(lambda: read() == expected, f"the output box to read {expected!r}", seen=read)
                self.assertEqual(status.name, STATUS[name])

    def test_long_output_shows_in_full_without_scroll_bars(self):
        buttons, _, texts = self.widgets()
        lines = [f"apache2({pid}) killed by signal 9 {'.' * 40}" for pid in range(900, 940)]
        self.stand_ins.behave("killall", "\n".join(f"echo '{line}'" for line in lines))
        press(buttons[BUTTONS.index("KILL")])
        wait_until(lambda: lines[-1] in texts[0].queryText().getText(0, -1), "the long output")
        shown_bars = [w for w in showing_descendants(self.window) if w.getRole() == pyatspi.ROLE_SCROLL_BAR]
        self.assertEqual(shown_bars, [], "the output box shows scroll bars")

        # The box has room for every line at full length: the last character
        # of the first long line and of the whole text are drawn inside it.
        text = texts[0].queryText()
        whole = text.getText(0, -1)
        box_x, box_y, box_width, box_height = self.extents(texts[0])
        for offset in (whole.index(lines[0]) + len(lines[0]) - 1, len(whole) - 1):
            with self.subTest(character=offset):
                x, y, width, height = text.getCharacterExtents(offset, pyatspi.DESKTOP_COORDS)
                self.assertTrue(width > 0 and height > 0, (x, y, width, height))
                self.assertTrue(box_x <= x and x + width <= box_x + box_width
                                and box_y <= y and y + height <= box_y + box_height,
                                f"character {offset} at {(x, y, width, height)} outside the box "
                                f"{(box_x, box_y, box_width, box_height)}")

if __name__ == "__main__":
    unittest.main(verbosity=2)
