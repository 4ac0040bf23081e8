"""What polkit asks the session's agent to show, read off the system bus
as it passes (dbus-monitor, as root), and what the installed policy
declares to polkit.
Run inside the container as root with Debian's /usr/bin/python3."""

import os
import re
import subprocess

import scenarios
from launcher import WAIT
from waiting import wait_until


# What of the system bus is watched: the calls by which polkit asks an
# agent to authenticate, with the action, its message and its icon's name
# as their first three strings; the agent's registration with polkit
# (RegisterAuthenticationAgent...) and polkit's answers to calls.
WATCHED = ["type='method_call',interface='org.freedesktop.PolicyKit1.AuthenticationAgent',"
           "member='BeginAuthentication'",
           "type='method_call',interface='org.freedesktop.PolicyKit1.Authority'",
           "type='method_return'"]


class Requests:
    """What polkit asks the session's agent to show, read off the system bus
    as it passes (dbus-monitor, as root): agents differ in what they let be
    read of their dialogs, the request is the same for all."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "requests.log")
        with open(self.path, "wb") as out:
            self.process = subprocess.Popen(["dbus-monitor", "--system", *WATCHED],
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        # The bus names the monitor before it passes it anything.
        wait_until(lambda: "NameAcquired" in self._text(), "dbus-monitor to listen", timeout=WAIT,
                   seen=self._text)

    def _text(self):
        with open(self.path, errors="replace") as f:
            return f.read()

    def seen(self):
        """(action, message, icon name) of each request so far, oldest first."""
        calls = self._text().split("member=BeginAuthentication")[1:]
        return [tuple(re.findall(r'^\s+string "(.*)"$', call, re.M)[:3]) for call in calls]

    def count(self):
        return len(self.seen())

    def agent_registered(self):
        """Whether polkit has answered an agent's registration: polkit then
        sends it the session's requests. (Not every polkit logs it.)"""
        text = self._text()
        calls = re.findall(r"^method call .* sender=(\S+) -> \S+ serial=(\d+) .*member=RegisterAuthenticationAgent",
                           text, re.M)
        answer = r"^method return .* -> destination={} serial=\d+ reply_serial={}\b"
        return any(re.search(answer.format(re.escape(sender), serial), text, re.M) for sender, serial in calls)

    def after(self, count):
        """The request that follows the first `count`, once it came."""
        return wait_until(lambda: len(self.seen()) > count and self.seen()[count], "polkit to ask the agent",
                          timeout=WAIT, seen=self._text)

    def close(self):
        self.process.terminate()
        self.process.wait()


def declared(action):
    """The action's message and icon's name, as the installed policy declares them to polkit."""
    said = scenarios.must("pkaction", "--verbose", "--action-id", action)
    field = lambda name: re.search(rf"^\s+{name}:\s+(.*)$", said, re.M).group(1).strip()
    return field("message"), field("icon")
