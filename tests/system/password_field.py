"""What the session user's screen reader reads of a process's password
field: prints, for the password field of process PID that is showing
(the focused one, if any), the number of characters it holds (its dots,
not its text) and whether it takes keys (focused, enabled, editable), as
"COUNT ready" or "COUNT not-ready"; nothing where the process shows no
password field or is not on the user's accessibility bus.

Run as the session's user, with its buses in the environment, by Debian's
/usr/bin/python3 with python3-pyatspi: python3 -c SOURCE PID, SOURCE being
tests/e2e/accessibility_lookup.py's source and then this file's
(accessibility_lookup.program), or python3 password_field.py PID where
the lookup is on the path."""

import sys
import warnings

warnings.filterwarnings("ignore")  # pyatspi's own deprecations are not the caller's business
import pyatspi  # noqa: E402

if "applications_of" not in globals():  # not given after the lookup's source
    from accessibility_lookup import applications_of, found_in  # noqa: E402

TAKING_KEYS = (pyatspi.STATE_FOCUSED, pyatspi.STATE_ENABLED, pyatspi.STATE_SENSITIVE, pyatspi.STATE_EDITABLE)


def main(pid):
    for application in applications_of(pid)[:1]:
        fields = [(all(field.getState().contains(state) for state in TAKING_KEYS), field)
                  for field in found_in(application, pyatspi.ROLE_PASSWORD_TEXT, showing=True)]
        if fields:
            ready, field = max(fields, key=lambda pair: pair[0])
            print(field.queryText().characterCount, "ready" if ready else "not-ready")


if __name__ == "__main__":
    main(int(sys.argv[1]))
