"""A top-level window on an X desktop, seen and used through X alone:
xdotool for the mouse and keyboard, xprop/xwininfo for what the window
manager sees, the clipboard for reading the output box, screenshots for
finding the buttons.

Standard library only; run with Debian's /usr/bin/python3."""

import re
import subprocess

from pictures import Image
from waiting import DEFAULT_TIMEOUT, wait_until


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
