"""The end-to-end harness's own verdicts, on inputs whose verdict is known: a
wait for a condition that never holds fails, and a session that does not
start fails, unless the machine lacks what the session needs, where it is
skipped saying why. Every end-to-end check leans on these.

Run by CTest as: /usr/bin/python3 test_harness.py [unittest arguments]"""

import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import requirements  # noqa: E402
import test_sessions  # noqa: E402
import wayland  # noqa: E402
from waiting import wait_until  # noqa: E402


class WaitUntil(unittest.TestCase):

    def test_fails_on_a_condition_that_never_holds(self):
        began = time.monotonic()
        with self.assertRaisesRegex(AssertionError,
                                    r"^timed out after 0\.2 s waiting for the impossible; last seen: 0$"):
            wait_until(lambda: 0, "the impossible", timeout=0.2)
        self.assertGreaterEqual(time.monotonic() - began, 0.2, "gave up before its time")

    def test_says_what_it_saw_last(self):
        with self.assertRaisesRegex(AssertionError, r"; last seen: 'the state'$"):
            wait_until(lambda: None, "the impossible", timeout=0.05, seen=lambda: "the state")

    def test_returns_what_the_probe_found_once_it_holds(self):
        answers = iter([None, "", "found"])
        self.assertEqual(wait_until(lambda: next(answers), "a third answer"), "found")


class SessionStart(unittest.TestCase):
    """What test_sessions makes of what a session raises while it starts."""

    def test_only_what_the_machine_lacks_skips(self):
        # (what is raised, by the compositor's start or by the platform's preparation, the verdict)
        cases = [
            (wayland.Unavailable("this weston has no headless backend"), "compositor", unittest.SkipTest),
            (requirements.MissingTool("needed but not installed: Xvfb (package xvfb)"), "compositor", unittest.SkipTest),
            (AssertionError("timed out after 30 s waiting for weston to open its Wayland socket"), "compositor",
             AssertionError),
            (AssertionError("weston ended with status 1"), "platform", AssertionError),
        ]
        for raised, where, verdict in cases:
            with self.subTest(raised=repr(raised), where=where):
                self.assertIsInstance(self.start_raising(raised, where), verdict)

    def start_raising(self, error, where):
        """What start_session raises when `where` raises `error`."""
        class Session:
            program = "a compositor"

            def __init__(self, accessibility):
                pass

            def __enter__(self):
                if where == "compositor":
                    raise error
                return self

            def __exit__(self, *exception):
                pass

        class Platform:
            @staticmethod
            def prepare(session):
                raise error

        tests = type("Tests", (test_sessions.SessionTests, unittest.TestCase),
                     {"compositor": Session, "platform": Platform})
        self.addCleanup(tests.doClassCleanups)
        try:
            tests.start_session()
        except Exception as raised:
            self.assertIn(str(error), str(raised), "the reason is not said")
            return raised
        self.fail("the session started")


if __name__ == "__main__":
    unittest.main(verbosity=2)
