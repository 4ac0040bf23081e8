"""What the panel writes, exactly as a user reads it (from tests/texts.json,
which the C++ tests read too), and the stand-in behaviours that lead to
each text."""

import json
import os
import re

_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
with open(os.path.join(_TESTS, "texts.json")) as _file:
    TEXTS = json.load(_file)

START_FIRST = TEXTS["start_first"]
STOP_DONE = TEXTS["stop_done"]
RESTART_DONE = TEXTS["restart_done"]
KILL_ADVICE = TEXTS["kill_done_after_output"]
KILL_ADMIN_HINT = TEXTS["kill_failed_after_output"]
STATUS = TEXTS["status"]
BUTTONS = TEXTS["buttons"]  # from the top of the left column
CALL = TEXTS["call"]  # the command line each button runs, as the stand-ins log it


# What KILL's stand-in prints to grow the window: more lines, and longer
# ones, than the window at its first size holds.
LONG_OUTPUT = [f"apache2({pid}) killed by signal 9 {'.' * 40}" for pid in range(900, 940)]
PRINT_LONG_OUTPUT = "\n".join(f"echo '{line}'" for line in LONG_OUTPUT)
# An output the window grows past a 1280 x 1024 screen's edges for, from
# wherever it stands: where it then stands is the window manager's choice.
PAST_THE_SCREEN = [f"apache2({pid}) killed by signal 9 {'.' * 200}" for pid in range(1000, 1090)]
PRINT_PAST_THE_SCREEN = "\n".join(f"echo '{line}'" for line in PAST_THE_SCREEN)


def publisher_address():
    """The web address the build puts in the title and the credit line: the
    build's setting QUORVANE_PUBLISHER_ADDRESS, which CTest hands the tests
    (and a test hands what it runs elsewhere), else its default."""
    return os.environ.get("QUORVANE_PUBLISHER_ADDRESS") or default_publisher_address()


def default_publisher_address():
    """The address the top-level CMakeLists.txt gives a build that sets none, as the package's does."""
    with open(os.path.join(_TESTS, os.pardir, "CMakeLists.txt")) as f:
        return re.search(r'set\(QUORVANE_PUBLISHER_ADDRESS "([^"]+)" CACHE', f.read()).group(1)


def address_of_build(build_dir):
    """The address the build in `build_dir` was configured with."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return re.search(r"^QUORVANE_PUBLISHER_ADDRESS:\w+=(.*)$", f.read(), re.MULTILINE).group(1)


def window_title():
    return TEXTS["title_prefix"] + publisher_address()


def window_title_pattern():
    """The window's whole title as a pattern, as xdotool search --name takes one."""
    return "^" + re.escape(window_title()) + "$"


def credit_line():
    """The output box's first text."""
    return TEXTS["credit_prefix"] + publisher_address()


def kill_done(output):
    return TEXTS["kill_done_before_output"] + output + KILL_ADVICE


def kill_failed(failure, output):
    return TEXTS["kill_failed_prefix"] + failure + "\n" + output + KILL_ADMIN_HINT


def waiting_failed(failure):
    """What Stop and Restart show when their command failed."""
    return TEXTS["waiting_failed_prefix"] + failure


def start_failed(failure, output):
    return failure + ": " + output


# One case per button, (case, button, the stand-in's shell code, the output
# box's text afterwards): the panel test checks every outcome's text; these
# show that each button, reached through X or a screen reader, runs its own
# action. Neighbouring rows end in different texts, so a text left over from
# one row never passes for the next.
CLICK_CASES = [
    ("stop succeeds", "Stop", "exit 0", STOP_DONE),
    ("kill prints two lines", "KILL", "echo 'apache2(812) killed'; echo 'apache2(813) killed' >&2",
     kill_done("apache2(812) killed\napache2(813) killed\n")),
    ("restart fails", "Restart", "exit 3", waiting_failed("exit status 3")),
    ("start fails after its first text", "Start", "echo 'Job for apache2.service failed.'; exit 1",
     start_failed("exit status 1", "Job for apache2.service failed.\n")),
]
