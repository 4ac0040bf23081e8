"""Stand-in commands for systemctl and killall, which log how they were
called and behave as a test tells them.

Standard library only; run with Debian's /usr/bin/python3."""

import os


class StandIns:
    """A directory of stand-in commands that log how they were called.

    Each command `name` appends its arguments to calls, then runs the shell
    code in `name.behaviour`, which a test may rewrite between clicks."""

    def __init__(self, directory, names=("systemctl", "killall")):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        for name in names:
            self.write(name, "#!/bin/sh\n"
                             f"echo \"{name} $*\" >> '{self.path('calls')}'\n"
                             f". '{self.path(name + '.behaviour')}'\n", mode=0o755)
            self.behave(name, "exit 0")

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text, mode=0o644):
        tmp = self.path(name + ".new")
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.replace(tmp, self.path(name))

    def behave(self, name, shell):
        self.write(name + ".behaviour", shell + "\n")

    def waiting_behaviour(self, tag):
        """Shell code that records its pid in `tag.pid` and then runs until
        the file `tag.release` appears (polling, as a script must)."""
        return (f"echo $$ > '{self.path(tag + '.pid.new')}'; mv '{self.path(tag + '.pid.new')}' '{self.path(tag + '.pid')}'\n"
                f"while [ ! -e '{self.path(tag + '.release')}' ]; do sleep 0.05; done")

    def calls(self):
        try:
            with open(self.path("calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def pid_of(self, tag):
        try:
            with open(self.path(tag + ".pid")) as f:
                return int(f.read())
        except FileNotFoundError:
            return None
