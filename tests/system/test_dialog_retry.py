"""dialogs.try_agent_again_if_polkit_ended, on polkit_ending.again_if_ended
(which the launcher's refusals use too), which decides whether a failed
try of an agent counts: tried once more only when the container's journal
shows polkit.service ended during it, with the server started again
first, and never more than three times in all. The journal, the server and the try are
stood in for; needs no container.

Run by CTest as: /usr/bin/python3 test_dialog_retry.py [unittest arguments]."""

import contextlib
import io
import unittest
from unittest import mock

import dialogs

ENDED = "Jan 02 12:40:47 vm systemd[1]: polkit.service: Deactivated successfully.\n"
STAYED = "Jan 02 12:40:47 vm polkitd[2460]: Registered Authentication Agent for unix-session:c8\n"


class TryAgainIfPolkitEnded(unittest.TestCase):

    def attempt(self, journal, failures):
        """Runs the helper with the journal saying `journal` and the first
        `failures` tries failing; returns (what was done in turn, what it
        printed, whether it failed)."""
        done = []

        def try_agent(*_):
            done.append("try")
            if done.count("try") <= failures:
                raise AssertionError("timed out waiting for polkit to ask the agent")
        printed = io.StringIO()
        with mock.patch.object(dialogs, "try_agent", try_agent), \
                mock.patch.object(dialogs.scenarios, "must", return_value="-- cursor: s=1\n"), \
                mock.patch.object(dialogs.scenarios, "run", return_value=(0, journal)), \
                mock.patch.object(dialogs.scenarios, "start_again", lambda _: done.append("server started")), \
                contextlib.redirect_stdout(printed):
            try:
                dialogs.try_agent_again_if_polkit_ended("debian13", "lxpolkit", "/usr/bin/lxpolkit", False)
            except AssertionError:
                return done, printed.getvalue(), True
        return done, printed.getvalue(), False

    def test_verdicts_data(self):
        again = ["try", "server started", "try"]
        thrice = again + ["server started", "try"]
        # (case, journal, failing tries, what is done in turn, fails, says it tries again)
        cases = [
            ("passes", STAYED, 0, ["try"], False, False),
            ("fails, polkitd stayed", STAYED, 1, ["try"], True, False),
            ("fails while polkitd ended, then passes", ENDED, 1, again, False, True),
            ("fails twice while polkitd ended, then passes", ENDED, 2, thrice, False, True),
            ("fails three times while polkitd ended", ENDED, 3, thrice, True, True),
        ]
        for case, journal, failures, expected, fails, says in cases:
            with self.subTest(case=case):
                done, printed, failed = self.attempt(journal, failures)
                self.assertEqual((done, failed), (expected, fails))
                self.assertEqual("tried again from the start" in printed, says, printed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
