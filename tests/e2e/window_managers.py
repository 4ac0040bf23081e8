"""The X window managers of the desktops Debian's installer offers, each on a
private X server (Desktop): openbox (LXDE, LXQt), xfwm4 (Xfce), marco
(MATE), muffin (Cinnamon), metacity (GNOME Flashback) and kwin_x11 (KDE
Plasma on X11). Each is driven with the keys its desktop binds by default,
through XTEST, which reaches a window manager's key grabs as a keyboard's
keys do; where a desktop binds no key to an action, through its window
menu, as a user would.

A session here offers what test_sessions.py asks of the Wayland sessions in
wayland.py (perform, press_keys, x_ready, check_running), and what only an X
window manager has: the frame a user drags and the keyboard resize.

Standard library only; run with Debian's /usr/bin/python3.
"""

import os
import re
import shlex

import requirements
from sessions import Desktop
from waiting import wait_until
from wayland import SCREEN

SCHEMAS = "/usr/share/glib-2.0/schemas"

# A step of an action: the keys pressed together (xdotool's names), and
# what the window manager shows in answer before the next step may come.
# A window menu takes keys only once it is mapped; a key that picks an entry
# unmaps it (an entry that is not offered leaves it open).
# A keyboard resize, once started, takes the arrow keys: the window manager
# shows it has started by moving the pointer onto the window, which was
# taken off it first.
OPENS_MENU = "opens a menu"
CLOSES_MENU = "closes the menu"
STARTS_RESIZE = "moves the pointer onto the window"
# Seconds an answer is awaited before an action counts as not offered; on a
# window it must be offered for, the keys are then pressed once more and the
# answer awaited as long as anything (perform()).
NOT_OFFERED_AFTER = 3.0


class WindowManager(Desktop):
    """Xvfb, a D-Bus session bus and the window manager of one desktop."""

    window_manager = None  # the command line
    package = None  # the Debian package of the window manager
    # Files the window manager cannot start without, and their packages.
    needs = {}
    # Each action: the steps a user takes for it on this desktop.
    CLOSE = [("alt+F4", None)]
    MAXIMIZE = [("alt+F10", None)]
    KEYBOARD_RESIZE = [("alt+F8", STARTS_RESIZE)]
    no_input = None  # every action can be taken
    presses_keys = True

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        cls.program = cls.window_manager[0]

    def __init__(self, accessibility=False):
        super().__init__(screen="x".join(map(str, SCREEN)) + "x24", accessibility=accessibility)

    @property
    def tools(self):
        tools = {name: package for name, package in requirements.TOOLS.items() if name != "openbox"}
        return dict(tools, **{self.program: self.package})

    def check_requirements(self):
        super().check_requirements()
        missing = [f"{path} (package {package})" for path, package in self.needs.items() if not os.path.exists(path)]
        if missing:
            raise requirements.MissingTool(f"{self.program} needs, but this machine lacks: {', '.join(missing)}; "
                                      "make test installs them")

    def check_running(self):
        return self.check_window_manager_running()

    def x_ready(self):
        pass  # the X server came first

    def focus(self, x_window):
        """Asks the window manager to give the window the focus, as a task
        bar does: kwin keeps it from a new window that never had input.
        Only a running window manager answers: without one, xdotool would
        wait for an answer until it is stopped."""
        self.check_window_manager_running()
        self.xdotool("windowactivate", "--sync", x_window)
        # Named active is not yet focused: xfwm4 takes a key binding for the
        # window it last gave the input focus, which may be one just gone.
        wait_until(lambda: self.run("xdotool", "getwindowfocus").strip() == x_window,
                   f"{self.program} to give window {x_window} the input focus",
                   seen=lambda: self.run("xdotool", "getwindowfocus").strip())

    def press_keys(self, *keysyms):
        """Presses the keys together, then lets them go."""
        self.xdotool("key", "--clearmodifiers", "+".join(keysyms))

    def perform(self, action, offered=False):
        """Takes the steps of one of CLOSE, MAXIMIZE or KEYBOARD_RESIZE, each
        once the window manager has answered the one before. Returns False
        if the last step went unanswered (a menu entry or a key binding
        that this window manager does not offer for the window), having
        closed any menu left open; when the action must be `offered`, its
        keys are pressed again once before it counts as not offered."""
        at_start = self.visible_windows()
        for keys, answer in action:
            shown = self.visible_windows()
            self._press_for(keys, answer)
            if answer == OPENS_MENU:
                wait_until(lambda: self.visible_windows() - shown, f"{self.program} to open a menu after {keys}")
            elif answer in (CLOSES_MENU, STARTS_RESIZE):
                answered = {CLOSES_MENU: lambda: not self.visible_windows() >= shown,
                            STARTS_RESIZE: lambda: "x:0 y:0 " not in self.run("xdotool", "getmouselocation")}
                try:
                    wait_until(answered[answer], f"{self.program} to answer {keys}", timeout=NOT_OFFERED_AFTER)
                except AssertionError:
                    if not offered:
                        self.close_menus(at_start)
                        return False
                    # xfwm4 now and then lets an Alt+F8 pressed just after
                    # a window got the focus go unanswered, however long it
                    # is awaited (seen in package builds on Debian 12); a
                    # user whose key did nothing presses it again.
                    self._press_for(keys, answer)
                    try:
                        wait_until(answered[answer], f"{self.program} to answer {keys} pressed again")
                    except AssertionError:
                        self.close_menus(at_start)
                        return False
        return True

    def _press_for(self, keys, answer):
        if answer == STARTS_RESIZE:
            self.xdotool("mousemove", "0", "0")
        self.press_keys(keys)

    def close_menus(self, shown_before):
        """Escape closes one menu level a press (kwin's window menu has two);
        one too many goes to the window with the focus, which the panel ignores."""
        def closed():
            if self.visible_windows() - shown_before:
                self.press_keys("Escape")
                return False
            return True
        wait_until(closed, f"{self.program} to close its menus", interval=0.2)

    def visible_windows(self):
        return set(self.run("xdotool", "search", "--onlyvisible", "--name", "").split())

    def drag(self, start, end, steps=8):
        """Moves the pointer onto start, presses the first mouse button there,
        moves the pointer to end in steps, as a hand does, and lets the
        button go there. The pointer comes to rest on start first: muffin
        takes a press for a resize only where the pointer has moved over
        its border before (a press right after a jump onto it goes by)."""
        self.xdotool("mousemove", *map(str, start))
        self.xdotool("mousemove_relative", "--", "-1", "-1")
        self.xdotool("mousemove", *map(str, start), "mousedown", "1")
        for step in range(1, steps + 1):
            self.xdotool("mousemove", *(str(a + (b - a) * step // steps) for a, b in zip(start, end)))
        self.xdotool("mouseup", "1")


def corner_grip(window):
    """Where a user takes the frame's bottom-right corner to drag it: on the
    border, up to 3 pixels in, where the frame has one; else 3 pixels
    outside the window, where window managers without side borders
    (metacity, muffin, kwin with Breeze) keep an invisible band for resizing."""
    x, y, width, height = window.geometry()
    _, right, _, bottom = window.frame_extents()
    grip = lambda edge, border: edge + border - min(border, 3) if border else edge + 3
    return grip(x + width, right), grip(y + height, bottom)


class Openbox(WindowManager):
    """LXDE's and LXQt's window manager. Its default key bindings have no
    maximize and no resize: its window menu (Alt+Space) has both."""

    window_manager = ["openbox", "--sm-disable"]
    package = "openbox"
    MAXIMIZE = [("alt+space", OPENS_MENU), ("x", CLOSES_MENU)]  # Ma_ximize
    KEYBOARD_RESIZE = [("alt+space", OPENS_MENU), ("z", CLOSES_MENU)]  # Resi_ze


class Xfwm4(WindowManager):
    """Xfce's window manager; its settings come from xfconfd, which the
    session bus starts."""

    window_manager = ["xfwm4", "--sm-client-disable"]
    package = "xfwm4"


class Marco(WindowManager):
    """MATE's window manager: it ends at once where MATE's settings schemas
    are missing."""

    window_manager = ["marco", "--sm-disable"]
    package = "marco"
    needs = {f"{SCHEMAS}/org.mate.peripherals-mouse.gschema.xml": "mate-settings-daemon-common"}


class Muffin(WindowManager):
    """Cinnamon's window manager: it ends at once where Cinnamon's settings
    schemas are missing."""

    window_manager = ["muffin", "--x11", "--sm-disable"]
    package = "muffin"
    needs = {f"{SCHEMAS}/org.cinnamon.settings-daemon.peripherals.gschema.xml": "cinnamon-settings-daemon"}


class Metacity(WindowManager):
    """GNOME Flashback's window manager."""

    window_manager = ["metacity", "--sm-disable"]
    package = "metacity"


class KWinX11(WindowManager):
    """KDE Plasma's window manager on X11. Its shortcuts reach it through
    Plasma's shortcut daemon; Plasma binds no key to the keyboard resize:
    the window menu (Alt+F3) has it under More Actions."""

    window_manager = ["kwin_x11"]
    package = "kwin-x11"
    # Plasma 6 starts kglobalacceld from the session's autostart entries;
    # Plasma 5's kglobalaccel5 is started by the session bus once kwin asks.
    SHORTCUT_DAEMON = "/etc/xdg/autostart/kglobalacceld.desktop"
    MAXIMIZE = [("super+Prior", None)]
    KEYBOARD_RESIZE = [("alt+F3", OPENS_MENU), ("m", OPENS_MENU), ("r", CLOSES_MENU)]

    def _start_session_services(self):
        try:
            with open(self.SHORTCUT_DAEMON) as entry:
                command = re.search(r"^Exec=(.*)$", entry.read(), re.M).group(1)
        except FileNotFoundError:
            return
        self._spawn(shlex.split(command), env=self.env)
        wait_until(lambda: "boolean true" in self.run(
            "dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.NameHasOwner", "string:org.kde.kglobalaccel"), "kglobalacceld on the session bus")
