"""The password dialogs of the desktops' graphical polkit agents in front of
the administrator's entry, driven as a person drives them, inside a booted
Debian container with the real polkit, pkexec, systemd and Apache.
An ordinary user's logind session on seat0 is opened as a display manager
opens one (PAM's login stack, through systemd-run), on a private X server
with openbox; in it run the agent and a stand-in for the desktop's launcher,
which runs the entry's Exec line with `sh -c`, as a new shell each time.
For each agent installed:
- the dialog shows the action's message, as polkit asked the agent to show
  it (read off the system bus), and the panel's icon;
- with an administrator's password typed into the dialog, the panel runs as
  root, and its KILL kills the real Apache; a password is typed once the
  field takes keys and sent once the field holds it whole, the field read
  as the user's screen reader reads it (Dialog.type);
- dismissed with Escape, pkexec refuses: nothing starts, nothing is left;
- a wrong password, then the right one, opens it (WAYS: each agent as it
  answers a wrong password);
- the ordinary entry, the panel as the session's user: Stop, Start and
  Restart each bring up the dialog with systemd's message, at every click,
  and act with the password; dismissed, the box shows what systemctl shows
  refused the same way; KILL asks nothing and shows the kernel's refusal;
- launched twice in a row through sh -c and through GIO's and KDE's
  launchers (gio launch, kioclient exec): whether pkexec keeps a living
  parent, whether the panel opens, whether the second launch asks again;
- in front of the first agent, whether the user's screen reader reaches
  the panel opened as root (launcher.screen_reader), the session having
  started its accessibility bus as desktops do.
The dialog must show the panel's icon; its picture is kept in the results
directory.
This file holds the steps, as a person takes them; below them lie the
seat's session and its launcher (seat_session.py), polkit's requests read
off the system bus (polkit_requests.py), the agent's dialog and the typing
into it (agent_dialog.py) and the panel a launch started (session_panel.py).

Run inside the container as root with Debian's /usr/bin/python3:
python3 dialogs.py RELEASE, every agent agents.py names for RELEASE.
Prints the lines to quote: "dialog AGENT: ..."."""

import collections
import os
import shlex
import sys

sys.dont_write_bytecode = True
import agents  # noqa: E402
import launcher  # noqa: E402
import polkit_ending  # noqa: E402
import processes  # noqa: E402
import scenarios  # noqa: E402
from agent_dialog import Dialog, asking_again, helpers, no_dialog_left, refusals, shown_window  # noqa: E402
from launcher import ADMIN, ADMIN_PASSWORD, USER, WAIT  # noqa: E402
from panel import x_windows_of  # noqa: E402
from polkit_requests import declared  # noqa: E402
from processes import processes_named  # noqa: E402
from seat_session import SeatSession  # noqa: E402
from session_panel import DialogPanel, close_panel, panel_of  # noqa: E402
from sessions import Desktop  # noqa: E402
from texts import RESTART_DONE, START_FIRST, STOP_DONE  # noqa: E402
from waiting import wait_until  # noqa: E402

# Where the container writes what the host keeps (booted.RESULTS_DIR).
SCREENSHOTS = "/srv/quorvane-tests/autopkgtest"

# How each agent shows the panel's icon, answers a wrong password and
# answers being dismissed. Agents differ in all three, and each is driven
# as it behaves.
Ways = collections.namedtuple("Ways", "icon wrong_password dismissed")
IN_THE_DIALOG = "in the dialog"
AS_WINDOW_ICON = "as the dialog's window icon"  # _NET_WM_ICON, which the window manager draws on its frame
# Plasma 6's dialog, outside Plasma (no Plasma platform theme or Kirigami
# style), leaves its icon's place empty and sets no window icon; Xfce's has
# no place for one.
NOWHERE = "nowhere"
ASKS_AGAIN = "says so in the dialog, which asks again"
SAYS_SO_THEN_ASKS_AGAIN = "says so in a window of its own, acknowledged with Enter; the dialog then asks again"
SAYS_SO_AND_REFUSES = "says so in a window of its own, acknowledged with Enter, and ends the request refused"
CLOSES = "closes"
CLOSES_AND_SAYS_SO = "closes and says so in a window of its own, acknowledged with Enter"
WAYS = {
    "lxpolkit": Ways(IN_THE_DIALOG, SAYS_SO_THEN_ASKS_AGAIN, CLOSES),
    "polkit-mate": Ways(IN_THE_DIALOG, ASKS_AGAIN, CLOSES),
    "polkit-gnome": Ways(IN_THE_DIALOG, ASKS_AGAIN, CLOSES),
    "lxqt-policykit": Ways(IN_THE_DIALOG, SAYS_SO_AND_REFUSES, CLOSES_AND_SAYS_SO),
    "polkit-kde": Ways(AS_WINDOW_ICON, ASKS_AGAIN, CLOSES),
    "polkit-kde6": Ways(NOWHERE, ASKS_AGAIN, CLOSES),
    "xfce-polkit": Ways(NOWHERE, ASKS_AGAIN, CLOSES),
}


def acknowledged(desktop, session, dialog):
    """The agent's word, in a window of its own, on what became of `dialog`,
    acknowledged with Enter; returns the word's window's title."""
    word = wait_until(lambda: shown_window(desktop, session.agent_pid) not in (None, dialog.window)
                      and Dialog(desktop, session), f"the agent's word after its {dialog.title!r} dialog",
                      timeout=WAIT)
    word.type("", "Return")
    word.closed(session)
    return word.title


def dismissed(desktop, session, agent, dialog):
    """Escape in `dialog`, and the agent's word on it where it gives one
    (WAYS); returns how the agent answered."""
    dialog.type("", "Escape")
    if WAYS[agent].dismissed == CLOSES_AND_SAYS_SO:
        return f"the dialog closed, the agent said so in a window {acknowledged(desktop, session, dialog)!r}"
    dialog.closed(session)
    return "the dialog closed"


def icon_shown(dialog, agent, shot):
    """Where the agent shows the panel's icon (WAYS), the count of its
    tile's pixels there, once drawn (a dialog is mapped before it is drawn);
    the dialog's picture is kept as `shot`."""
    where = WAYS[agent].icon
    if where == NOWHERE:
        dialog.icon_pixels(shot)
        return f"no icon: this agent shows none here (picture {shot})"
    count = dialog.window_icon_pixels if where == AS_WINDOW_ICON else lambda: dialog.icon_pixels(shot)
    pixels = wait_until(count, f"a pixel of the icon's colour {where}", timeout=WAIT,
                        seen=lambda: f"none; the dialog's picture: {shot}")
    dialog.icon_pixels(shot)
    return f"{pixels} pixels of the icon's colour {where} (picture {shot})"


def with_password(desktop, session, agent, line):
    """The dialog shows the action's message and the icon; the password
    opens the panel as root, whose KILL kills Apache."""
    scenarios.must("systemctl", "reset-failed", scenarios.UNIT)
    asked = session.requests.count()
    number = session.launch(line)
    dialog = Dialog(desktop, session)
    action, message, icon_name = session.requests.after(asked)
    assert (action, (message, icon_name)) == (launcher.ACTION, declared(launcher.ACTION)), \
        f"dialog {agent}: polkit asked the agent for {action}: {message!r}, icon {icon_name!r}"
    icon = icon_shown(dialog, agent, os.path.join(SCREENSHOTS, f"dialog-{agent}.png"))
    dialog.type(ADMIN_PASSWORD, "Return")
    pid = panel_of(session, number)
    launcher.check_root(pid)
    panel = DialogPanel(desktop, pid, os.path.join(session.dir, f"{number}.log"))
    killed_from = scenarios.state()
    scenarios.root_kill(panel)
    after = scenarios.state()
    status = close_panel(desktop, session, number, pid)
    print(f"dialog {agent}: launch {line!r} with sh -c in {USER}'s session ({session.session}): the dialog "
          f"{dialog.title!r} showed, asked by polkit to show {message!r} with the icon {icon_name!r}, with "
          f"{icon}; {ADMIN}'s password typed ({dialog.typed}) and Enter pressed: quorvane ran as uid 0 (pid {pid}); "
          f"KILL killed "
          f"apache2 (MainPID {killed_from['MainPID']} -> {after['MainPID']}, "
          f"NRestarts {killed_from['NRestarts']} -> {after['NRestarts']}); closed, the launch ended with {status}",
          flush=True)


def ended_refused(session, agent, number, left_before, before, how):
    """The launch `number` ended refused: pkexec's status and words; no
    panel, nothing of the user's left, the server untouched."""
    status = session.wait_for_status(number)
    said = " | ".join(session.said(number).split("\n")).strip(" |")
    # The agent's own helpers (GTK's sandboxed image loaders drawing the
    # dialog's icon) are the agent's, not left by the launch.
    agents_own = set(processes.descendants(session.agent_pid))
    left = [processes.process_name(pid) for pid in set(launcher.users_processes()) - left_before - agents_own]
    assert status in (126, 127), f"dialog {agent}: {how}, pkexec ended with {status}: {said}"
    assert not launcher.panels_running(), f"dialog {agent}: {how}, quorvane runs"
    assert not left, f"dialog {agent}: {how}, processes of {USER} left running: {left}"
    assert scenarios.state() == before, f"dialog {agent}: {how}, the server changed"
    return status, said


def cancelled(desktop, session, agent, line):
    """Escape: pkexec refuses, nothing starts, nothing of the user's is left."""
    before = scenarios.state()
    left_before = set(launcher.users_processes())
    number = session.launch(line)
    answer = dismissed(desktop, session, agent, Dialog(desktop, session))
    status, said = ended_refused(session, agent, number, left_before, before, "cancelled")
    print(f"dialog {agent}: cancelled with Escape ({answer}): pkexec ended with {status}, printed: {said!r}; "
          f"no quorvane, nothing left running", flush=True)


def wrong_then_right(desktop, session, agent, line):
    """A wrong password is refused, as the agent does it (WAYS); then the
    right one opens the panel: in the same request where the agent asks
    again, in a new launch where the agent ended the request refused."""
    manner = WAYS[agent].wrong_password
    refused = len(refusals())
    before = scenarios.state()
    left_before = set(launcher.users_processes())
    number = session.launch(line)
    first = Dialog(desktop, session)
    first.type("not the password", "Return")
    # The helper that was given the wrong password; the agent starts
    # another once it has ended.
    refusing = helpers()
    wait_until(lambda: len(refusals()) > refused, "the agent to refuse the wrong password", timeout=WAIT,
               seen=lambda: session.read("agent.log"))
    how = "said so in the dialog"
    if manner in (SAYS_SO_THEN_ASKS_AGAIN, SAYS_SO_AND_REFUSES):
        how = f"said so in a window {acknowledged(desktop, session, first)!r}, acknowledged with Enter"
    if manner == SAYS_SO_AND_REFUSES:
        status, said = ended_refused(session, agent, number, left_before, before, "after one wrong password")
        how += f"; the request ended: pkexec ended with {status}, printed {said!r}; launched again"
        number = session.launch(line)
        again = Dialog(desktop, session)
    else:
        asking_again(session, refusing | set(refusals()))
        assert session.status(number) is None, f"dialog {agent}: pkexec ended after one wrong password"
        again = first
    again.type(ADMIN_PASSWORD, "Return")
    pid = panel_of(session, number)
    launcher.check_root(pid)
    status = close_panel(desktop, session, number, pid)
    print(f"dialog {agent}: a wrong password refused ({len(refusals()) - refused} refusal(s) in the "
          f"journal); the agent {how}; the dialog {again.title!r} asked, {ADMIN}'s password then ({again.typed}): "
          f"quorvane ran as uid 0 (pid {pid}); closed, the launch ended with {status}", flush=True)


# The ordinary entry, the panel as the session's user.

def ordinary_panel(desktop, session):
    """Starts the panel in the session, as its user; returns it and its launch's number."""
    number = session.launch(f"exec {scenarios.PROGRAM}")
    pid = wait_until(lambda: processes.process_name(session.shell_pid(number)) == "quorvane"
                     and session.shell_pid(number), "the ordinary panel to start", timeout=WAIT)
    return DialogPanel(desktop, pid, os.path.join(session.dir, f"{number}.log"), user=USER), number


def asked_by_click(desktop, session, agent, panel, button):
    """Clicks `button`: the agent's dialog must come, polkit having asked it
    for the unit with systemd's message; returns the dialog and the message."""
    no_dialog_left(desktop, session)
    asked = session.requests.count()
    panel.click_only(button)
    action, message, _ = session.requests.after(asked)
    dialog = Dialog(desktop, session)
    assert scenarios.UNIT in message, f"dialog {agent}: {button} made polkit ask for {action}: {message!r}"
    return dialog, message


# What the password lets each button do: what the box reads then, and the server's state it leads to.
ACTED = {
    "Stop": (STOP_DONE, lambda before: scenarios.wait_for_server(False, "the server to be down after Stop")),
    "Start": (START_FIRST, lambda before: scenarios.wait_for_server(True, "the server to answer after Start")),
    "Restart": (RESTART_DONE, lambda before: scenarios.wait_for_server(
        True, "the server to answer after Restart", new_main_pid_after=before)),
}


def ordinary_with_password(desktop, session, agent, panel):
    """Stop, Start and Restart, each asking at its click, act with the password."""
    for button, (expected, reached) in ACTED.items():
        before = scenarios.state()
        dialog, message = asked_by_click(desktop, session, agent, panel, button)
        dialog.type(ADMIN_PASSWORD, "Return")
        dialog.closed(session)
        panel.shows(button, expected)
        after = reached(before)
        wait_until(lambda: not panel.commands_running(), f"{button}'s command to end", timeout=WAIT,
                   seen=panel.commands_running)
        print(f"dialog {agent}: the ordinary entry's {button} as {USER}: the dialog {dialog.title!r} asked, "
              f"polkit asking {message!r}; {ADMIN}'s password ({dialog.typed}): the box read {expected!r}; "
              f"apache2 "
              f"{after['active']} (MainPID {before['MainPID']} -> {after['MainPID']})", flush=True)


def refused_in_session(desktop, session, agent, command):
    """`command` run in the session as the panel runs it, its dialog
    dismissed with Escape: its exit status and words."""
    no_dialog_left(desktop, session)
    asked = session.requests.count()
    number = session.launch(shlex.join(command))
    session.requests.after(asked)
    dismissed(desktop, session, agent, Dialog(desktop, session))
    return session.wait_for_status(number), session.printed(number)


def ordinary_cancelled(desktop, session, agent, panel):
    """Stop, Start and Restart, each asking at its click, dismissed: the box
    shows what systemctl shows refused the same way; nothing changes."""
    for button in ACTED:
        command, form = scenarios.COMMANDS[button]
        scenarios.wait_for_server(True, f"the server to run before {button}")
        before = scenarios.state()
        status, words = refused_in_session(desktop, session, agent, command)
        expected = form(status, words)
        dialog, message = asked_by_click(desktop, session, agent, panel, button)
        answer = dismissed(desktop, session, agent, dialog)
        panel.shows(button, expected)
        wait_until(lambda: not panel.commands_running(), f"{button}'s command to end", timeout=WAIT,
                   seen=panel.commands_running)
        assert scenarios.state() == before, f"dialog {agent}: {button} dismissed, the server changed"
        print(f"dialog {agent}: the ordinary entry's {button} as {USER}, polkit asking {message!r}, dismissed "
              f"with Escape ({answer}): the box read {expected!r} ({shlex.join(command)} in the session, dismissed the "
              f"same way: exit status {status}, printed {words!r}); apache2 unchanged", flush=True)


def ordinary_kill(desktop, session, agent, panel):
    """KILL asks nothing and shows the kernel's refusal, as killall as the user gets it."""
    command, form = scenarios.COMMANDS["KILL"]
    before, processes = scenarios.state(), scenarios.apache_processes()
    status, words = scenarios.run(*command, user=USER)
    asked = session.requests.count()
    expected = form(status, words)
    panel.press("KILL", expected)
    wait_until(lambda: not panel.commands_running(), "KILL's command to end", timeout=WAIT,
               seen=panel.commands_running)
    assert session.requests.count() == asked and not shown_window(desktop, session.agent_pid), \
        f"dialog {agent}: KILL as {USER} made polkit ask the agent"
    assert scenarios.state() == before and scenarios.apache_processes() == processes, \
        f"dialog {agent}: KILL as {USER} changed the server"
    print(f"dialog {agent}: the ordinary entry's KILL as {USER}: no dialog, polkit not asked; the box read "
          f"{expected!r} ({shlex.join(command)} as {USER}: exit status {status})", flush=True)


def ordinary_entry(desktop, session, agent, _line):
    """The ordinary entry in the same session: each click that needs polkit
    brings up the agent's dialog, again at every click."""
    scenarios.forget_earlier_starts()
    panel, number = ordinary_panel(desktop, session)
    try:
        for part in (ordinary_with_password, ordinary_cancelled, ordinary_kill):
            part(desktop, session, agent, panel)
    finally:
        close_panel(desktop, session, number, panel.pid)


# How desktops start an entry, as lines for the session's shell: the Exec
# line itself (sh -c, as above); GIO's launcher, which GNOME, Cinnamon, MATE
# and Xfce start entries through; and KDE's, through which Plasma does. Both
# end before the program they start, which is left without its parent.
# "{exec}" stands for the Exec line.
LAUNCHERS = [
    ("sh -c", "{exec}"),
    ("gio launch", f"gio launch {launcher.LAUNCHER}"),
    ("kioclient exec", f"kioclient exec {launcher.LAUNCHER}"),
]


def describe(pid):
    return f"{processes.process_name(pid)} (pid {pid})"


def launched_once(desktop, session, line):
    """Launches `line` and answers a dialog if one comes; returns what was
    seen: whether a dialog asked, pkexec's parent while it asked (or ran),
    whether the panel ran as root, and what the launch printed."""
    no_dialog_left(desktop, session)
    before = set(launcher.users_processes())
    asked = session.requests.count()
    number = session.launch(line)
    parents = []

    def settled():
        for pkexec in processes_named("pkexec"):
            parents.append(describe(processes.parent_of(pkexec)))
        if session.requests.count() > asked and shown_window(desktop, session.agent_pid):
            return "asked"
        if processes_named("quorvane"):
            return "opened without asking"
        # GIO's and KDE's launchers end before what they start has run:
        # nothing opened once no process the launch started is left.
        if session.status(number) is not None and not set(launcher.users_processes()) - before:
            return "nothing opened"
        return None
    seen = wait_until(settled, "a dialog, the panel or the launch's end", timeout=WAIT,
                      seen=lambda: session.said(number))
    if seen == "asked":  # the password typed, and how
        dialog = Dialog(desktop, session)
        dialog.type(ADMIN_PASSWORD, "Return")
        seen = f"asked ({dialog.typed})"
        dialog.closed(session)
        wait_until(lambda: processes_named("quorvane") or (session.status(number) is not None
                                                           and not processes_named("pkexec")),
                   "the panel or the launch's end", timeout=WAIT, seen=lambda: session.said(number))
    panels = processes_named("quorvane")
    if panels:
        launcher.check_root(panels[0])
        window = wait_until(lambda: x_windows_of(desktop, panels[0]), "the root panel's window",
                            timeout=WAIT)
        desktop.run("wmctrl", "-i", "-c", window[0], check=True)
        wait_until(lambda: not processes_named("quorvane"), "the panel to end", timeout=WAIT)
    session.wait_for_status(number)
    said = " | ".join(line for line in session.said(number).splitlines() if line.strip())
    return seen, parents[-1] if parents else "no pkexec seen", bool(panels), said


def through_launchers(desktop, session, agent, exec_line):
    """Each launcher twice in a row: whether pkexec keeps a living parent,
    whether the panel opens, whether the second launch asks again."""
    for name, template in LAUNCHERS:
        line = template.format(exec=exec_line)
        first = launched_once(desktop, session, line)
        second = launched_once(desktop, session, line)
        assert first[2] and second[2], f"dialog {agent}: through {name} the panel did not open: {first}, {second}"
        print(f"dialog {agent}: through {name} ({line!r}): first launch {first[0]}, pkexec's parent "
              f"{first[1]}, panel as root {'opened' if first[2] else 'NOT opened'}, printed {first[3]!r}; "
              f"launched again at once: {second[0]}, pkexec's parent {second[1]}, panel as root "
              f"{'opened' if second[2] else 'NOT opened'}", flush=True)


def screen_reader(desktop, session, agent, line):
    """Whether the user's screen reader reaches the panel that the dialog
    opened as root."""
    named = launcher.named_accessibility_bus(desktop)
    number = session.launch(line)
    Dialog(desktop, session).type(ADMIN_PASSWORD, "Return")
    pid = panel_of(session, number)
    launcher.screen_reader(session.view, pid, named, f"an X session, through {agent}'s dialog (openbox, the "
                           "accessibility bus started from at-spi2-core's autostart entry, as GNOME and Plasma "
                           "start it, and named on the display)")
    close_panel(desktop, session, number, pid)


PARTS = [with_password, cancelled, wrong_then_right, ordinary_entry, through_launchers]


def try_agent(release, agent, program, first):
    # The ordinary panel grows to show systemctl's longest line whole (see scenarios.SCREEN).
    with Desktop(screen=scenarios.SCREEN) as desktop:
        session = SeatSession(desktop, program)
        try:
            line = launcher.exec_line()[0]
            # The screen reader is measured once, in front of the first agent.
            not_tried = agents.NOT_TRIED.get((release, agent), {})
            for part in PARTS + ([screen_reader] if first else []):
                if part.__name__ in not_tried:
                    print(f"dialog {agent}: {part.__name__} NOT TRIED on {release}: "
                          f"{not_tried[part.__name__]}", flush=True)
                    continue
                part(desktop, session, agent, line)
        except BaseException:
            print(f"--- {agent} said:\n{session.read('agent.log')}--- end", flush=True)
            scenarios.print_logs(desktop)
            raise
        finally:
            session.close()


def try_agent_again_if_polkit_ended(release, agent, program, first):
    """Tries the agent, and again from the start, in a new session, while
    polkitd ended meanwhile (polkit_ending), with the server running again
    as a try starts from it: the failed one may have stopped or killed it.
    A failure of the panel or of the dialog fails the next try as well."""
    polkit_ending.again_if_ended(f"dialog {agent}", lambda: try_agent(release, agent, program, first),
                                 lambda: scenarios.start_again("apache2 to run again before the next try"))


def main(release):
    chosen = agents.AGENTS.get(release, [])
    if not chosen:
        print(f"dialogs: no agent is tried on {release}", flush=True)
        return
    scenarios.wait_for_server(True, "apache2 to run")
    launcher.set_up_user()
    launcher.set_up_administrator()
    launcher.allow(False)
    for number, (agent, package, file_name) in enumerate(chosen):
        every_step = agents.NOT_TRIED.get((release, agent), {}).get(agents.EVERY_STEP)
        if every_step:
            print(f"dialog {agent}: NOT TRIED on {release}: {every_step}", flush=True)
            continue
        program = agents.program(package, file_name)
        assert program and os.access(program, os.X_OK), f"dialog {agent}: package {package} holds no {file_name}"
        try_agent_again_if_polkit_ended(release, agent, program, first=number == 0)
    print("dialogs: every agent tried passed", flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
