"""A polkit agent's password dialog, driven as a person drives it: found
by the agent's pid once it shows, activated, a password typed once its
field takes keys and sent once the field holds it whole, the field read
as the user's screen reader reads it; and the agent's helpers, which ask
for the password and check it.
Run inside the container as root with Debian's /usr/bin/python3."""

import os
import re
import subprocess

import accessibility_lookup
import launcher
import processes
import procfs
import scenarios
from launcher import WAIT
from waiting import wait_until


# The colour of the icon's tile (data/quorvane.svg), which no agent's dialog has of its own.
ICON_TILE = "#2d5b8c"
# The program an agent checks a typed password with, one per attempt, and
# as /proc/PID/comm names it (cut to 15 characters).
HELPER_NAME = "polkit-agent-helper-1"
HELPER = HELPER_NAME[:15]


class Dialog:
    """The agent's dialog window, found by the agent's pid once it shows."""

    def __init__(self, desktop, session):
        self.desktop = desktop
        self.session = session
        self.window = wait_until(lambda: shown_window(desktop, session.agent_pid), "the agent's dialog",
                                 timeout=WAIT)
        self.title = desktop.run("xdotool", "getwindowname", self.window).strip()
        self.typed = None  # how the password was typed, once it was

    def type(self, text, then):
        """Activates the dialog, types `text` as keys over whatever the
        focused field holds, then presses `then`, as a person does once the
        dialog has the keyboard and asks for the password."""
        self.desktop.run("xdotool", "windowactivate", "--sync", self.window, check=True)
        # Named active is not yet focused: keys go where the X input focus is.
        wait_until(lambda: self.desktop.run("xdotool", "getwindowfocus").strip() == self.window,
                   f"the agent's {self.title!r} window to have the keyboard", timeout=WAIT,
                   seen=lambda: self.desktop.run("xdotool", "getwindowfocus").strip())
        if text:
            wait_until(helper_asking, "polkit's helper to ask for the password", timeout=WAIT,
                       seen=lambda: {pid: (processes.process_state(pid), written(pid)) for pid in helpers()})
            self.typed = self._type_until_held(text)
        if then:
            self.desktop.run("xdotool", "key", then, check=True)

    def _type_until_held(self, text):
        """Types `text` once the field takes keys, over what it holds, until
        it holds as many characters as were typed, as a person looks at the
        field and its dots before pressing Enter; returns how it went. An
        agent may empty its field when it takes up the helper's request
        while the first keys arrive (MATE's on testing cut nearly every
        password so), or let its field take no keys for a moment after a
        wrong password (Plasma 6's). Where the field cannot be read (the
        agent is not on the user's accessibility bus) the keys are typed
        once, and that is said."""
        held = []
        whole = (len(text), True)
        for _ in range(TYPINGS):
            wait_until(self._field_takes_keys, f"the agent's {self.title!r} field to take keys", timeout=WAIT,
                       seen=lambda: password_field(self.session))
            self.desktop.run("xdotool", "key", "ctrl+a", check=True)
            self.desktop.run("xdotool", "type", "--delay", "20", text, check=True)
            read = []
            try:  # the keys typed may still be on their way to the agent
                wait_until(lambda: read.append(password_field(self.session)) or read[-1] in (None, whole),
                           "the field to hold the password", timeout=HELD)
            except AssertionError:
                pass
            held.append(read[-1] and read[-1][0])
            if read[-1] in (None, whole):
                break
        else:
            raise AssertionError(f"the agent's {self.title!r} field held {held} characters after each of "
                                 f"{TYPINGS} typings of {len(text)}")
        if held[-1] is None:
            return "its field not read: the agent is not on the user's accessibility bus"
        retyped = "".join(f"{count} of {len(text)} characters, typed again: " for count in held[:-1])
        return f"its field held {retyped}{held[-1]} characters, read by the user's screen reader"

    def _field_takes_keys(self):
        """Whether the field takes keys, where it can be read at all."""
        field = password_field(self.session)
        return field is None or field[1]

    def icon_pixels(self, shot):
        """Saves the dialog's picture as `shot`, and counts its pixels of the
        icon's tile colour: none where the icon is missing or broken."""
        self.desktop.run("import", "-window", self.window, shot, check=True)
        counted = self.desktop.run("convert", shot, "-fill", "black", "+opaque", ICON_TILE, "-fill", "white",
                                   "-opaque", ICON_TILE, "-format", "%[fx:round(mean*w*h)]", "info:", check=True)
        return int(counted)

    def window_icon_pixels(self):
        """Counts the pixels of the icon's tile colour in the dialog's window
        icon (_NET_WM_ICON: its sizes' widths, heights and opaque ARGB pixels)."""
        said = self.desktop.run("xprop", "-id", self.window, "-notype", "32c", "_NET_WM_ICON")
        numbers = [int(number) for number in re.findall(r"\d+", said.partition("=")[2])]
        return numbers.count(0xff000000 | int(ICON_TILE[1:], 16))

    def closed(self, session):
        """Waits until the agent shows this dialog no more."""
        wait_until(lambda: shown_window(self.desktop, session.agent_pid) != self.window,
                   f"the agent's {self.title!r} window to close", timeout=WAIT)


# How often a password is typed into a field that does not hold it whole,
# and how long the keys are given to arrive.
TYPINGS = 3
HELD = 2.0
# The reader runs as the session's user, given its source: the tests'
# files may be readable by root only (a developer's umask).
FIELD_READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "password_field.py")


def password_field(session):
    """The agent's password field as the session user's screen reader reads
    it: (characters it holds, whether it takes keys), None where the agent
    shows none or is not on the accessibility bus."""
    with open(FIELD_READER) as f:
        source = f.read()
    done = subprocess.run(["/usr/bin/python3", "-c", accessibility_lookup.program(source), str(session.agent_pid)], env=session.view.env,
                          capture_output=True, text=True, timeout=WAIT, **launcher.user_ids())
    assert done.returncode == 0, f"reading the agent's password field failed: {done.stderr[-2000:]}"
    said = done.stdout.split()
    return (int(said[0]), said[1] == "ready") if said else None


def no_dialog_left(desktop, session):
    """Waits until the agent shows no window. A dialog that answered the
    request before may stay on screen for a moment after (MATE's does):
    typed into, it would take the next password nowhere."""
    wait_until(lambda: not shown_window(desktop, session.agent_pid), "the agent's last dialog to close",
               timeout=WAIT)


def shown_window(desktop, pid):
    """The last-mapped visible window of the process, if any."""
    found = desktop.run("xdotool", "search", "--onlyvisible", "--pid", str(pid)).split()
    return found[-1] if found else None


def helpers():
    """The helpers running: the agent's children, or systemd's where it starts them for polkit."""
    return set(processes.processes_named(HELPER))


def written(pid):
    """The bytes the process has written so far (its wchar), or 0."""
    counters = procfs.io(pid)
    return int(counters["wchar"]) if counters and "wchar" in counters else 0


def asking(helper):
    """Whether the helper has asked the agent for the password and waits
    for it. It first waits for the agent's word of the request, writing
    nothing; its first words are PAM's prompt. An agent may show its dialog
    before (MATE's, Plasma 6's): keys typed then go nowhere, and a password
    typed then arrives cut."""
    return processes.process_state(helper) == "S" and written(helper) > 0


def helper_asking():
    """Whether a helper has asked for the password (or, having refused one,
    sleeps: asking_again tells the two apart)."""
    return any(asking(pid) for pid in helpers())


def asking_again(session, helpers_before):
    """Waits until a new helper, started for the next attempt, asks for a
    password: the dialog takes one again from then on. (The one that
    refused sleeps too, for PAM's delay after a failure.)"""
    def asking_now():
        if helpers() & helpers_before:  # the one that refused has not ended yet
            return False
        new = [pid for pid in helpers() if asking(pid)]
        return new and new[0]
    wait_until(asking_now, "the agent to ask for the password again", timeout=WAIT,
               seen=lambda: session.read("agent.log"))


def refusals():
    """The pids of the agents' helpers that have refused a password so far,
    as PAM logged it: the helper's own words go to the agent's output, or,
    where systemd starts the helper for polkit (polkit 126 on), to the journal."""
    logged = scenarios.run("journalctl", "--no-pager", "-o", "short", "-t", HELPER_NAME)[1]
    return [int(pid) for pid in re.findall(r"\[(\d+)\]: pam_unix\(polkit-1:auth\): authentication failure", logged)]
