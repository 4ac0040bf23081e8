"""The installed quorvane, driven on a private X desktop inside a booted
Debian container, against the container's real systemd and Apache.

Run by the DEP-8 tests (debian/tests/control) on a booted system, which the
system tests make of a container and hand to autopkgtest, as root, with
Debian's /usr/bin/python3 and tests/e2e and tests/system on PYTHONPATH (as
debian/tests/environment sets it): python3 scenarios.py [NAME...], every scenario of
PLAN by default, else those named, in PLAN's order; a NAME may also be a
user of PLAN (root, visitor, keeper), for all of that user's scenarios.
After every click it reads the output box through the clipboard and checks
the server's real state with systemctl and curl, polling with a deadline. It
prints every text the real tools wrote and how long each action took; the
logs of the desktop and the panels are kept in AUTOPKGTEST_ARTIFACTS when
autopkgtest gives one."""

import os
import pwd
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
import processes  # noqa: E402
import requirements  # noqa: E402
import texts  # noqa: E402
from windows import AppWindow  # noqa: E402
import procfs  # noqa: E402
from panel import Panel  # noqa: E402
from sessions import Desktop  # noqa: E402
from waiting import wait_until  # noqa: E402
from texts import BUTTONS, KILL_ADMIN_HINT, RESTART_DONE, START_FIRST, STOP_DONE, kill_done  # noqa: E402

PROGRAM = "/usr/bin/quorvane"
UNIT = "apache2.service"
URL = "http://127.0.0.1/"
EXAMPLE_RULE = "/usr/share/doc/quorvane/examples/50-quorvane-apache2.rules"
RULES_DIR = "/etc/polkit-1/rules.d"
GROUP = "quorvane"  # the group the example rule lets manage apache2.service
VISITOR = "visitor"  # an ordinary user with no rights
KEEPER = "keeper"  # an ordinary user in GROUP
# A unit the example rule does not name, written for the test and removed after it.
OTHER_UNIT = "/run/systemd/system/zz-quorvane-test-other.service"
BROKEN_CONF = "/etc/apache2/conf-enabled/zz-quorvane-test-broken.conf"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
WAIT = 20.0  # seconds; every wait below polls up to this long
# The panel is read and typed into where its output box shows, through a
# click. The box grows to show a tool's longest line whole, and the window
# with it, to the right: systemd 262's refusal of Start is one line of 190
# characters, which makes the window about 2,800 pixels wide, its output box
# wholly beyond the right edge of a 1280-pixel screen. The desktop is made
# wide enough for such a window.
SCREEN = "6144x1536x24"
# What the scenarios need on the system besides the desktop of requirements.TOOLS,
# as {program: the Debian package it comes from} (setpriv's util-linux is
# essential); debian/tests/control's Depends name these packages, which
# tests/system/test_dep8_control.py checks.
TOOLS = {"systemctl": "systemd", "killall": "psmisc", "curl": "curl", "ps": "procps"}
SERVER_PACKAGE = "apache2"  # the one that brings UNIT
# ... and for the ordinary users: making them, and polkit, which reads the example rule.
USER_TOOLS = {"useradd": "passwd", "groupadd": "passwd"}
POLKIT_PACKAGE = "polkitd"


# What the output box reads when a command fails, built from the failure
# the real tool caused (its exit status) and the words it printed.
def start_failed(status, words):
    return f"exit status {status}: {words}"


def stop_or_restart_failed(status):
    return f"Error: exit status {status}"


def kill_failed(status, words):
    return f"Error:exit status {status}\n{words}{KILL_ADMIN_HINT}"


# Each button: the command it runs, and the text the output box shows when
# that command fails, from the tool's exit status and words.
COMMANDS = {
    "Start": (("systemctl", "start", "apache2"), start_failed),
    "Stop": (("systemctl", "stop", "apache2"), lambda status, words: stop_or_restart_failed(status)),
    "KILL": (("killall", "-9", "apache2"), kill_failed),
    "Restart": (("systemctl", "restart", "apache2"), lambda status, words: stop_or_restart_failed(status)),
}


# The server's real state.

def run(*argv, user=None):
    """Runs a command (as `user` if given) and returns (exit status, stdout and stderr together)."""
    if user:
        argv = ("setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups", "--reset-env", "--") + argv
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env={"PATH": PATH, "LC_ALL": "C.UTF-8"}, timeout=WAIT)
    return done.returncode, done.stdout.decode(errors="replace")


def must(*argv):
    status, out = run(*argv)
    if status != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({status}): {out}")
    return out


def prop(name):
    return must("systemctl", "show", "--value", "-p", name, UNIT).strip()


def active_state():
    return run("systemctl", "is-active", UNIT)[1].strip()


def answers():
    return run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", URL)[1] == "200"


def apache_processes():
    """{pid: start time} of every apache2 process; a pid reused later has another start time."""
    stats = {pid: procfs.stat(pid) for pid in procfs.pids()}
    return {pid: stat.start_time for pid, stat in stats.items() if stat and stat.name == "apache2"}


def state():
    return {"active": active_state(), "MainPID": prop("MainPID"), "NRestarts": prop("NRestarts"),
            "answers": answers()}


def wait_for_server(up, what, new_main_pid_after=None):
    """Waits until the server is running and answering (with another main
    process than in the state `new_main_pid_after`, if given), or down and
    not answering; returns the state seen."""
    def probe():
        now = state()
        if up:
            old = new_main_pid_after["MainPID"] if new_main_pid_after else None
            return (now["active"] == "active" and now["MainPID"] not in ("0", old) and now["answers"]) and now
        return now["active"] != "active" and not now["answers"] and now
    return wait_until(probe, what, timeout=WAIT, interval=0.05, seen=state)


def show(what, status, words):
    print(f"--- {what}: exit status {status}, printed:\n{words}--- end", flush=True)


# The panel.

def panel_log(desktop, user):
    return os.path.join(desktop.dir, f"quorvane-{user or 'root'}.log")


class InstalledPanel(Panel):
    """The installed /usr/bin/quorvane on the desktop, as root or as `user`, with the system's own PATH."""

    def __init__(self, desktop, user=None):
        env = {k: v for k, v in desktop.env.items() if k in ("DISPLAY", "LC_ALL", "DBUS_SESSION_BUS_ADDRESS")}
        env["PATH"] = PATH
        entry = pwd.getpwnam(user or "root")
        # A runtime directory of the user's own, where a login would make it.
        runtime = f"/run/user/{entry.pw_uid}"
        os.makedirs(runtime, 0o700, exist_ok=True)
        os.chown(runtime, entry.pw_uid, entry.pw_gid)
        env.update(HOME=entry.pw_dir, XDG_RUNTIME_DIR=runtime)
        ids = {}
        if user:
            # Another user may not use root's session bus.
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/bus"
            ids = dict(user=entry.pw_uid, group=entry.pw_gid, extra_groups=os.getgrouplist(user, entry.pw_gid))
        self.stand_ins = None
        self.log_path = panel_log(desktop, user)
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([PROGRAM], env=env, cwd="/", stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log, **ids)
        started = time.monotonic()
        try:
            window = self._find_window(desktop)
        except AssertionError as error:
            named = desktop.run("xdotool", "search", "--name", texts.window_title_pattern()).split()
            seen = "".join(desktop.run("xwininfo", "-id", w) + desktop.run("xprop", "-id", w) for w in named)
            listing = subprocess.run(["ps", "-eo", "pid,stat,pcpu,wchan:30,args"], capture_output=True, text=True)
            raise AssertionError(f"{error}\nquorvane: state {processes.process_state(self.process.pid)}; "
                                 f"windows of that title: {seen}\n{listing.stdout}") from None
        self.user = user or "root"
        print(f"the window of quorvane (as {self.user}) shown after {time.monotonic() - started:.2f} s", flush=True)
        self._shown(desktop, window)

    def _shown(self, desktop, window):
        """Drives `window` once its buttons are all on the screen."""
        AppWindow.__init__(self, desktop, window)
        seen = []
        self.rows = wait_until(lambda: (seen.append(self.button_rows()) or len(seen[-1]) == len(BUTTONS))
                               and seen[-1], "the four buttons", seen=lambda: seen[-1])

    def press(self, button, expected):
        """Types over the output box, clicks `button`, waits until the box reads `expected`."""
        started = self.click_only(button)
        self.shows(button, expected)
        return started

    def click_only(self, button):
        """Types over the output box and clicks `button`; returns when it was clicked."""
        self.replace_output(f"before {button}")
        started = time.monotonic()
        self.click_button(BUTTONS.index(button), self.rows)
        return started

    def shows(self, button, expected):
        """Waits until the box reads `expected`, what `button` led to."""
        self.wait_for_output(expected, timeout=WAIT)
        print(f"--- the output box after {button} as {self.user}:\n{expected}\n--- end", flush=True)

    def commands_running(self):
        return [pid for pid in processes.descendants(self.process.pid) if processes.is_running(pid)]


def timed(user, button, started, what=""):
    print(f"action {button} as {user}{what}: {time.monotonic() - started:.2f} s", flush=True)


# Scenarios, as root.

def root_stop(panel):
    started = panel.press("Stop", STOP_DONE)
    wait_for_server(False, "the server to be down after Stop")
    timed("root", "Stop", started)


def root_kill_with_nothing_running(panel):
    status, words = run("killall", "-9", "apache2")
    show("killall -9 apache2 as root, no apache2 running", status, words)
    assert status == 1, status
    started = panel.press("KILL", kill_failed(status, words))
    timed("root", "KILL", started, " (no apache2 running)")


def root_start(panel):
    started = panel.press("Start", START_FIRST)
    wait_for_server(True, "the server to answer after Start")
    wait_until(lambda: not panel.commands_running(), "systemctl start to end", timeout=WAIT,
               seen=panel.commands_running)
    panel.wait_for_output(START_FIRST)  # still there after systemctl has ended
    timed("root", "Start", started)


def root_restart(panel):
    before = wait_for_server(True, "the server to run before Restart")
    started = panel.press("Restart", RESTART_DONE)
    after = wait_for_server(True, "the server to answer after Restart", new_main_pid_after=before)
    timed("root", "Restart", started, f" (MainPID {before['MainPID']} -> {after['MainPID']})")


def root_kill(panel):
    before = wait_for_server(True, "the server to run before KILL")
    processes = apache_processes()
    print(f"before KILL: MainPID={before['MainPID']} NRestarts={before['NRestarts']} "
          f"apache2 pids {sorted(processes)}", flush=True)
    started = panel.press("KILL", kill_done(""))  # killall -9 prints nothing when it kills them all
    killed = time.monotonic()
    survivors = lambda: {p: t for p, t in apache_processes().items() if processes.get(p) == t}
    wait_until(lambda: not survivors(), "every apache2 process to be gone", timeout=WAIT, seen=survivors)
    def restarted():
        now = state()
        return int(now["NRestarts"]) > int(before["NRestarts"]) and now["active"] == "active" and now["answers"] and now
    after = wait_until(restarted, "systemd to restart apache2 and the server to answer", timeout=WAIT, seen=state)
    assert after["MainPID"] not in ("0", before["MainPID"]), (before, after)
    down = int(prop("ActiveExitTimestampMonotonic"))
    up = int(prop("ActiveEnterTimestampMonotonic"))
    print(f"after KILL: MainPID={after['MainPID']} NRestarts={after['NRestarts']} "
          f"apache2 pids {sorted(apache_processes())}; systemd had apache2 active again "
          f"{(up - down) / 1000:.0f} ms after it left active; answering {time.monotonic() - killed:.2f} s "
          f"after the box showed the kill", flush=True)
    timed("root", "KILL", started)


def root_restart_with_broken_configuration(panel):
    wait_for_server(True, "the server to run before the configuration is broken")
    with open(BROKEN_CONF, "w") as f:
        f.write("ThisIsNotAnApacheDirective on\n")
    started = panel.press("Restart", stop_or_restart_failed(1))
    wait_for_server(False, "the server to be down after a failed Restart")
    timed("root", "Restart", started, " (broken configuration)")


def root_start_with_broken_configuration(panel):
    status, words = run("systemctl", "start", "apache2")
    show("systemctl start apache2 as root, broken configuration", status, words)
    assert status != 0 and "apache2.service failed" in words, (status, words)
    started = panel.press("Start", start_failed(status, words))
    wait_until(lambda: not panel.commands_running(), "systemctl start to end", timeout=WAIT,
               seen=panel.commands_running)
    wait_for_server(False, "the server to stay down after a failed Start")
    timed("root", "Start", started, " (broken configuration)")
    repair_configuration()


def forget_earlier_starts():
    """Clears apache2's failed state and systemd's count of its recent
    starts, which a start limit judges: each scenario starts from what
    the server is, not from how often the ones before it started it."""
    must("systemctl", "reset-failed", UNIT)


def start_again(what):
    """Clears apache2's failed state, starts it and waits until it answers."""
    must("systemctl", "reset-failed", UNIT)
    must("systemctl", "start", UNIT)
    wait_for_server(True, what)


def repair_configuration():
    """Takes the broken configuration away and starts the server again."""
    os.remove(BROKEN_CONF)
    start_again("the server to run again with the configuration repaired")


# As ordinary users.

def visitor_refused_everything(panel):
    """Each button as a user with no rights: the refusal, and the server untouched."""
    for button, (command, form) in COMMANDS.items():
        before = wait_for_server(True, f"the server to run before {button}")
        processes = apache_processes()
        status, words = run(*command, user=VISITOR)
        show(f"{' '.join(command)} as {VISITOR}", status, words)
        assert status != 0, f"{' '.join(command)} as {VISITOR} succeeded: {words}"
        assert state() == before and apache_processes() == processes, f"{' '.join(command)} as {VISITOR} acted"
        expected = form(status, words)
        started = panel.press(button, expected)
        wait_until(lambda: not panel.commands_running(), f"{button}'s command to end", timeout=WAIT,
                   seen=panel.commands_running)
        after = state()
        assert after == before, f"{button} as {VISITOR} changed the server: {before} -> {after}"
        assert apache_processes() == processes, f"{button} as {VISITOR} changed the apache2 processes"
        timed(VISITOR, button, started)


def keeper_allowed_by_the_example_rule(panel):
    """Stop, Start and Restart as a member of the group the shipped example rule names."""
    started = panel.press("Stop", STOP_DONE)
    wait_for_server(False, "the server to be down after Stop")
    timed(KEEPER, "Stop", started)
    started = panel.press("Start", START_FIRST)
    before = wait_for_server(True, "the server to answer after Start")
    timed(KEEPER, "Start", started)
    started = panel.press("Restart", RESTART_DONE)
    after = wait_for_server(True, "the server to answer after Restart", new_main_pid_after=before)
    timed(KEEPER, "Restart", started, f" (MainPID {before['MainPID']} -> {after['MainPID']})")


def keeper_refused_what_the_rule_does_not_name(panel):
    """The example rule grants its group start, stop and restart of apache2.service,
    and nothing else: polkit refuses the keeper another unit and another verb."""
    other = os.path.basename(OTHER_UNIT)
    with open(OTHER_UNIT, "w") as unit:
        unit.write("[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n")
    must("systemctl", "daemon-reload")
    try:
        # systemctl ends with a failure status when polkit refuses it.
        for command in (("systemctl", "start", other), ("systemctl", "reload", "apache2")):
            status, words = run(*command, user=KEEPER)
            show(f"{' '.join(command)} as {KEEPER}", status, words)
            assert status != 0, f"{' '.join(command)} as {KEEPER} was allowed"
        assert run("systemctl", "is-active", other)[1].strip() == "inactive", f"{other} was started"
    finally:
        os.remove(OTHER_UNIT)
        must("systemctl", "daemon-reload")


def set_up_users():
    """Each DEP-8 test of an ordinary user sets them up, on a system where
    the other may have done so already."""
    if run("getent", "group", GROUP)[0] != 0:
        must("groupadd", "--system", GROUP)
    for user, groups in ((VISITOR, []), (KEEPER, ["--groups", GROUP])):
        if run("getent", "passwd", user)[0] != 0:
            must("useradd", "--create-home", *groups, user)
    # The example as shipped, enabled the way its comment says.
    shutil.copy(EXAMPLE_RULE, RULES_DIR)
    must("systemctl", "restart", "polkit.service")


# (user to run the panel as, None for root; the scenarios, in order)
PLAN = [
    (None, [root_stop, root_kill_with_nothing_running, root_start, root_restart, root_kill,
            root_restart_with_broken_configuration, root_start_with_broken_configuration]),
    (VISITOR, [visitor_refused_everything]),
    (KEEPER, [keeper_allowed_by_the_example_rule, keeper_refused_what_the_rule_does_not_name]),
]


def logs(desktop):
    return [os.path.join(desktop.dir, name) for name in sorted(os.listdir(desktop.dir)) if name.endswith(".log")]


def print_logs(desktop):
    for path in logs(desktop):
        with open(path, errors="replace") as f:
            print(f"--- {os.path.basename(path)}:\n{f.read()}--- end", flush=True)


def keep_logs(desktop):
    """Into the directory autopkgtest keeps after the test, if it gave one."""
    artifacts = os.environ.get("AUTOPKGTEST_ARTIFACTS")
    if artifacts:
        for path in logs(desktop):
            shutil.copy(path, artifacts)


def chosen(names):
    """PLAN's rows reduced to the scenarios `names` (scenarios or users) asks for."""
    known = {scenario.__name__ for _, scenarios in PLAN for scenario in scenarios}
    known |= {user or "root" for user, _ in PLAN}
    unknown = set(names) - known
    if unknown:
        sys.exit(f"no such scenario or user: {' '.join(sorted(unknown))}")
    plan = [(user, [scenario for scenario in scenarios
                    if not names or scenario.__name__ in names or (user or "root") in names])
            for user, scenarios in PLAN]
    return [(user, scenarios) for user, scenarios in plan if scenarios]


def needs_users(plan):
    return any(user for user, _ in plan)


def main(names):
    plan = chosen(names)
    os.environ["PATH"] = PATH  # where the tools are looked for, as run() runs them
    requirements.require_tools({**TOOLS, **(USER_TOOLS if needs_users(plan) else {})})
    wait_for_server(True, "apache2 to run after boot")
    if needs_users(plan):
        set_up_users()
    started = time.monotonic()
    with Desktop(screen=SCREEN) as desktop:
        print(f"desktop (Xvfb, session bus, openbox mapping windows) ready after {time.monotonic() - started:.2f} s",
              flush=True)
        try:
            for user, scenarios in plan:
                panel = InstalledPanel(desktop, user)
                try:
                    for scenario in scenarios:
                        print(f"scenario {scenario.__name__}", flush=True)
                        forget_earlier_starts()
                        scenario(panel)
                finally:
                    panel.close()
        except BaseException:
            print_logs(desktop)  # the X server's, the window manager's and the panels'
            raise
        finally:
            keep_logs(desktop)
            if os.path.exists(BROKEN_CONF):  # a scenario failed half-way: the system is left as found
                repair_configuration()
    print("all scenarios passed", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
