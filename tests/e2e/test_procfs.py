"""The /proc reader (procfs.py) and the process helpers (processes.py) built on it,
against processes this test starts: a program whose name holds blanks and
parentheses, its child, and the same program ended but not yet reaped.

Run by CTest as: /usr/bin/python3 test_procfs.py [unittest arguments]."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import processes  # noqa: E402
import waiting  # noqa: E402
import procfs  # noqa: E402

# /proc/PID/stat shows the name in parentheses: one that holds ") (" as
# well must be read up to the last one. The kernel keeps 15 bytes of it.
NAME = "a) (b c) d"


class Reader(unittest.TestCase):

    def setUp(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        program = os.path.join(scratch, NAME)
        shutil.copy("/bin/sh", program)
        # The shell waits for its child, a sleep of the same odd name.
        self.shell = subprocess.Popen([program, "-c", '"$0" -c "exec sleep 60" & wait', program])
        self.addCleanup(self.end, self.shell)
        self.child = waiting.wait_until(lambda: (processes.descendants(self.shell.pid) or [None])[0],
                                        "the shell's child")

    @staticmethod
    def end(process):
        processes.stop_everything_below_us()
        if process.poll() is None:
            process.kill()
            process.wait()

    def test_a_running_process_as_the_kernel_shows_it(self):
        stat = procfs.stat(self.shell.pid)
        self.assertEqual(stat.name, NAME[:15])
        self.assertEqual(stat.parent, os.getpid())
        self.assertIn(stat.state, "RS")
        self.assertGreaterEqual(stat.start_time, procfs.stat(os.getpid()).start_time)
        self.assertEqual(procfs.status(self.shell.pid)["Uid"].split(), [str(os.getuid())] + [str(os.geteuid())] * 3)
        self.assertEqual(procfs.command_line(self.shell.pid)[1:3], ["-c", '"$0" -c "exec sleep 60" & wait'])
        self.assertIn(self.shell.pid, procfs.pids())
        self.assertGreater(int(procfs.io(self.shell.pid)["rchar"]), 0, "a shell reads before it runs anything")
        self.assertEqual(processes.process_name(self.shell.pid), NAME[:15])
        self.assertIn(self.shell.pid, processes.processes_named(NAME[:15]))
        self.assertTrue(processes.is_running(self.shell.pid))

    def test_the_child_is_below_the_shell_and_below_this_test(self):
        self.assertEqual(processes.parent_of(self.child), self.shell.pid)
        self.assertEqual(processes.descendants(self.shell.pid), [self.child])
        self.assertIn(self.child, processes.descendants(os.getpid()))

    def test_ended_but_not_reaped_then_gone(self):
        os.kill(self.child, signal.SIGKILL)  # the shell's wait then returns, and the shell ends
        waiting.wait_until(lambda: processes.process_state(self.shell.pid) == "Z", "the shell a zombie",
                           seen=lambda: processes.process_state(self.shell.pid))
        self.assertFalse(processes.is_running(self.shell.pid))
        self.assertEqual(procfs.command_line(self.shell.pid), [])
        self.shell.wait()
        for reader in (procfs.stat, procfs.status, procfs.io, procfs.command_line):
            with self.subTest(reader=reader.__name__):
                self.assertIsNone(reader(self.shell.pid))
        self.assertEqual(processes.process_name(self.shell.pid), "ended")
        self.assertNotIn(self.shell.pid, procfs.pids())
        self.assertNotIn(self.shell.pid, processes.processes_named(NAME[:15]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
