"""The panel as a screen reader meets it: its window and widgets through
AT-SPI (pyatspi, from Debian's python3-pyatspi), the buttons pressed through
their accessible action. This reaches the program the same way on an X server
and natively on Wayland, where no X tool can.

Roles are compared with pyatspi's constants: their names differ between
at-spi2-core releases.
"""

import os
import sys
import time
import warnings

import requirements
import texts
from accessibility_lookup import applications_of, found_in
from texts import CALL, CLICK_CASES, STATUS
from waiting import wait_until

pyatspi = None  # imported by connect(), once the session's buses are known

# Makes Qt serve the accessibility bus even where no screen reader asked for it.
ENV = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}

SESSION_VARIABLES = ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")


def connect(session):
    """Imports pyatspi for this session.
    pyatspi finds the accessibility bus through the session bus or the X
    display, and only looks when first imported, so one test process serves
    one session."""
    global pyatspi
    for name in SESSION_VARIABLES:
        if name in session.env:
            os.environ[name] = session.env[name]
        else:
            os.environ.pop(name, None)
    # Its own use of deprecated calls is none of the tests' business.
    warnings.filterwarnings("ignore", category=DeprecationWarning, module=r"pyatspi\b")
    warnings.filterwarnings("ignore", category=ImportWarning)
    try:
        import pyatspi as module
    except ImportError as error:
        raise requirements.MissingTool(f"needed but not installed: pyatspi (package python3-pyatspi) "
                                  f"for {sys.executable}: {error}") from None
    pyatspi = module


def states(accessible):
    return {pyatspi.stateToString(state) for state in accessible.getState().getStates()}


def extents(accessible):
    """(x, y, width, height); natively on Wayland x and y are relative to the window."""
    box = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def press(accessible):
    action = accessible.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    assert "Press" in names, f"{accessible.name!r} offers no Press action, only {names}"
    assert action.doAction(names.index("Press")), f"pressing {accessible.name!r} was refused"


def contains(outer, inner):
    """Whether the rectangle (x, y, width, height) inner lies wholly inside outer."""
    x, y, width, height = outer
    inner_x, inner_y, inner_width, inner_height = inner
    return x <= inner_x and inner_x + inner_width <= x + width and y <= inner_y and inner_y + inner_height <= y + height


def text_of(accessible):
    return accessible.queryText().getText(0, -1)


class Window:
    """A running Program's top-level window on the accessibility bus."""

    def __init__(self, program):
        self.program = program
        self.frame = wait_until(self._find_frame, "quorvane's window on the accessibility bus")

    def _find_frame(self):
        self.program.check_running("showing its window")
        for application in applications_of(self.program.process.pid):
            for window in application:
                if window is not None and window.name == texts.window_title() and "showing" in states(window):
                    return window
        return None

    def size(self):
        return extents(self.frame)[2:]

    def widgets(self):
        """The window's widgets by role: buttons and labels in stack order, the text boxes."""
        by_role = lambda role: sorted(found_in(self.frame, role, showing=True), key=lambda c: extents(c)[1])
        return by_role(pyatspi.ROLE_PUSH_BUTTON), by_role(pyatspi.ROLE_LABEL), by_role(pyatspi.ROLE_TEXT)

    def shown_scroll_bars(self):
        return found_in(self.frame, pyatspi.ROLE_SCROLL_BAR, showing=True)

    @staticmethod
    def characters_outside(box, offsets):
        """Which of the characters at these offsets of the text box are not
        drawn wholly inside it, each with where it is drawn."""
        text, shown = box.queryText(), extents(box)
        drawn = {offset: tuple(text.getCharacterExtents(offset, pyatspi.DESKTOP_COORDS)) for offset in offsets}
        return [f"character {offset} at {at} outside the box at {shown}" for offset, at in drawn.items()
                if not (at[2] > 0 and at[3] > 0 and contains(shown, at))]

    def hidden_parts(self, box, lines):
        """What keeps these lines of the text box from being read whole at a
        glance: the box reaching out of the window, scroll bars shown, the
        last character of the first line or of the whole text drawn outside
        the box."""
        whole = text_of(box)
        ends = [whole.index(lines[0]) + len(lines[0]) - 1, len(whole) - 1]
        window, shown = extents(self.frame), extents(box)
        return ([] if contains(window, shown) else [f"the box at {shown} reaches out of the window at {window}"]) \
            + [f"scroll bar shown at {extents(bar)}" for bar in self.shown_scroll_bars()] \
            + self.characters_outside(box, ends)


def check_every_button(test, window, stand_ins):
    """Presses the button of each of CLICK_CASES through its action, with a
    text of the test's own put in the output box first so that the box
    visibly changes, and checks the output box's and the status label's exact
    texts. Returns the seconds from each press until the box read its text."""
    buttons, labels, texts = window.widgets()
    button = {b.name: b for b in buttons}
    status, box = labels[0], texts[0]
    read = lambda: text_of(box)
    seconds = {}
    for number, (case, name, behaviour, expected) in enumerate(CLICK_CASES):
        with test.subTest(case):
            marker = f"set by the screen reader {number}"
            test.assertTrue(box.queryEditableText().setTextContents(marker))
            wait_until(lambda: read() == marker, "the box to take the marker", seen=read)
            stand_ins.behave(CALL[name].split()[0], behaviour)
            pressed = time.monotonic()
            press(button[name])
            wait_until(lambda: read() == expected, f"the output box to read {expected!r}", seen=read)
            seconds[case] = time.monotonic() - pressed
            test.assertEqual(status.name, STATUS[name])
    return seconds
