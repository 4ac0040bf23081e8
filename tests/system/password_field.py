"""What the session user's screen reader reads of a process's password
field: prints, for the password field of process PID that is showing
(the focused one, if any), the number of characters it holds (its dots,
not its text) and whether it takes keys (focused, enabled, editable), as
"COUNT ready" or "COUNT not-ready"; nothing where the process shows no
password field or is not on the user's accessibility bus.

Run as the session's user, with its buses in the environment, by Debian's
/usr/bin/python3 with python3-pyatspi: python3 password_field.py PID."""

import sys
import warnings

warnings.filterwarnings("ignore")  # pyatspi's own deprecations are not the caller's business
import pyatspi  # noqa: E402

TAKING_KEYS = (pyatspi.STATE_FOCUSED, pyatspi.STATE_ENABLED, pyatspi.STATE_SENSITIVE, pyatspi.STATE_EDITABLE)


def password_fields(accessible):
    for child in accessible:
        if child is None or not child.getState().contains(pyatspi.STATE_SHOWING):
            continue
        if child.getRole() == pyatspi.ROLE_PASSWORD_TEXT:
            yield child
        yield from password_fields(child)


def main(pid):
    for application in pyatspi.Registry.getDesktop(0):
        if application is not None and application.get_process_id() == pid:
            fields = [(all(field.getState().contains(state) for state in TAKING_KEYS), field)
                      for field in password_fields(application)]
            if fields:
                ready, field = max(fields, key=lambda pair: pair[0])
                print(field.queryText().characterCount, "ready" if ready else "not-ready")
            return


if __name__ == "__main__":
    main(int(sys.argv[1]))
