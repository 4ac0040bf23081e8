"""The DEP-8 test smoke (debian/tests/smoke runs it): the installed /usr/bin/quorvane on a private X server with openbox (the
desktop of tests/e2e/sessions.py, which this test starts and stops): its
window opens at 400 x 400 and cannot be resized, the output box holds the
credit line, and SIGTERM ends it at once with status 0 and nothing on
standard error. No command is run: stand-ins for systemctl and killall come
first in its PATH all the same, so that nothing here ever touches a server."""

import os
import pwd
import signal
import sys
import tempfile

sys.dont_write_bytecode = True
from panel import Panel  # noqa: E402
from sessions import Desktop  # noqa: E402
from stand_ins import StandIns  # noqa: E402
from texts import credit_line  # noqa: E402

PROGRAM = "/usr/bin/quorvane"
SIDE = 400


def say(text):
    print(text, flush=True)


def check_window(panel):
    size, hints = panel.size(), panel.size_hints()
    say(f"window {size[0]}x{size[1]}, minimum {hints.get('minimum')}, maximum {hints.get('maximum')}")
    assert size == (SIDE, SIDE), size
    assert hints.get("minimum") == hints.get("maximum") == (SIDE, SIDE), hints


def check_credit_line(panel):
    expected = credit_line()
    panel.wait_for_output(expected)
    say(f"output box: {expected!r}")


def check_ending_on_sigterm(panel):
    panel.process.send_signal(signal.SIGTERM)
    status = panel.wait_for_end(timeout=5)
    said = panel.errors()
    say(f"SIGTERM: exit status {status}, standard error {said!r}")
    assert status == 0 and not said, panel.log()


def main():
    say(f"as {pwd.getpwuid(os.getuid()).pw_name}")
    with Desktop() as desktop:
        panel = Panel(desktop, StandIns(tempfile.mkdtemp(dir=desktop.dir)), binary=PROGRAM)
        try:
            check_window(panel)
            check_credit_line(panel)
            check_ending_on_sigterm(panel)
        finally:
            panel.close()
    say("smoke test passed")


if __name__ == "__main__":
    main()
