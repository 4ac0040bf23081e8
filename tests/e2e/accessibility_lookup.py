"""A process's applications on the accessibility bus and the widgets they
hold, found with pyatspi's own searches (pyatspi.utils.findAllDescendants):
one lookup for the tests' own process, once accessible.connect has imported
pyatspi for the session, and for the scripts the tests run as a session's
user (password_field.py, launcher.py's listing), which are given this
file's source ahead of their own (program()): that user may not read the
tests' files.

Debian's python3-pyatspi; run with Debian's /usr/bin/python3."""

import os


def _pyatspi():
    # Imported when first used, not with this file: pyatspi finds the
    # accessibility bus only when first imported (accessible.connect).
    import pyatspi
    return pyatspi


def applications():
    """The applications the accessibility bus's registry lists (one that left while listed is not)."""
    return [application for application in _pyatspi().Registry.getDesktop(0) if application is not None]


def applications_of(pid):
    """The applications the registry lists for this process."""
    return [application for application in applications() if application.get_process_id() == pid]


def found_in(accessible, role=None, showing=False):
    """The descendants of `accessible` in the tree's order, of this role
    (any if None) and, if `showing`, shown on screen."""
    pyatspi = _pyatspi()

    def wanted(candidate):
        return ((role is None or candidate.getRole() == role)
                and (not showing or candidate.getState().contains(pyatspi.STATE_SHOWING)))
    return pyatspi.utils.findAllDescendants(accessible, wanted)


def program(source):
    """`source` after this file's own, as one program for python3 -c."""
    with open(os.path.abspath(__file__)) as f:
        return f.read() + "\n\n" + source
