"""The arm64 package of this tree proved on one Debian release.

  test_arm64.py cross RELEASE SOURCE_DIR BUDGET
      cross-builds the arm64 package in an amd64 root of RELEASE and checks
      it with that release's lintian and blhc (cross.py); prints its Depends.
  test_arm64.py emulated RELEASE SOURCE_DIR BUDGET
      installs that package with dpkg into an arm64 root of RELEASE that
      mmdebstrap makes of the release's essential set and what its Depends
      names, and runs the installed /usr/bin/quorvane there under qemu's
      user-mode emulation (emulation.py) against a private X server of this
      machine (Xvfb and openbox, tests/e2e/sessions.py), with stand-in
      systemctl and killall: its window is 400 x 400 and fixed, its buttons
      and labels read as they should through the accessibility bus, and
      each button, clicked through X, gives its exact texts (output box,
      read through the clipboard, and status label) when its command
      succeeds and when it fails.

The emulated run proves what the package is and does as a user sees it.
What the runner does where qemu-user is known to differ from an arm64
kernel (real-time signal numbers, exec failures, the signal mask it
inherits, thread limits) is not asked of it: the Qt tests prove that on
amd64, where the kernel answers itself.

Usage, as root, with Debian's /usr/bin/python3 (BUDGET in seconds). Exits
77 (skipped) where the system tests do (not root, a chroot, no namespaces),
when QUORVANE_TEST_RELEASES leaves RELEASE out, and, the emulated part
only, where this machine cannot run arm64 programs in a user namespace of
its own (no user namespaces, no binfmt_misc), saying why."""

import os
import shlex
import subprocess
import sys
import time
import types

import guard  # first: it puts tests/e2e, where accessible and texts are, on the path
import accessibility_lookup
import accessible
import cross
import emulation
import packages
import processes
import roots
import waiting
from guard import log
from panel import Panel
from sessions import X_SOCKETS, Desktop
from stand_ins import StandIns
from texts import BUTTONS, CALL, START_FIRST, STATUS, STOP_DONE, RESTART_DONE, TEXTS, credit_line, kill_done, \
    kill_failed, start_failed, waiting_failed


PROGRAM = "/usr/bin/quorvane"
EMULATION = os.path.join(guard.HERE, "emulation.py")
SIDE = 400  # the window's fixed width and height
AARCH64 = 183  # ELF's e_machine for arm64
# Slower than on the machine itself: every program runs through qemu.
WAIT = 60.0
INSIDE_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}

# (case, button, the stand-in's shell code, the output box's text after the
# click): each button once with its command succeeding and once failing,
# with what the command printed where the button shows it. Neighbouring
# rows end in different texts, so that one left over never passes for the next.
CASES = [
    ("Start succeeds", "Start", "exit 0", START_FIRST),
    ("Start fails", "Start", "echo 'Job for apache2.service failed.'; exit 1",
     start_failed("exit status 1", "Job for apache2.service failed.\n")),
    ("Stop succeeds", "Stop", "exit 0", STOP_DONE),
    ("Stop fails", "Stop", "echo 'Failed to stop apache2.service.' >&2; exit 5", waiting_failed("exit status 5")),
    ("Restart succeeds", "Restart", "exit 0", RESTART_DONE),
    ("Restart fails", "Restart", "exit 3", waiting_failed("exit status 3")),
    ("KILL succeeds", "KILL", "echo 'apache2(812) killed'; echo 'apache2(813) killed' >&2",
     kill_done("apache2(812) killed\napache2(813) killed\n")),
    ("KILL fails", "KILL", "echo 'apache2: no process found' >&2; exit 1",
     kill_failed("exit status 1", "apache2: no process found\n")),
]


# How an arm64 root is made, besides the packages: the essential set and the
# Depends' closure only. The package is installed by dpkg, which needs no
# apt there: apt and what it alone brings (its library, sqv or gpgv, the
# archive keyring) would only lengthen making the root under emulation.
ARM64_ROOT_OPTIONS = [f"--architectures={cross.ARCH}", "--variant=essential"]
# Debian 12's essential set has /usr merged after the fact by the usrmerge
# package, which brings perl, slow to unpack and configure under emulation.
# mmdebstrap's merged-usr hook lays out the merged /usr first, as debootstrap
# does, and installs usr-is-merged instead. Later releases' base-files ship
# /usr merged.
MERGED_USR_HOOK = {"debian12": ["--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr"]}


def arm64_root_options(release):
    return [*ARM64_ROOT_OPTIONS, *MERGED_USR_HOOK.get(release, [])]


def arm64_root(release, names, figures):
    """An arm64 root of `release`: its essential set and what `names` (the
    package's Depends) needs, chosen by apt through mmdebstrap and installed
    by the root's own dpkg, which runs under emulation with the root's
    maintainer scripts."""
    chosen = sorted(set(names))
    options = arm64_root_options(release)

    def make(target, log_path):
        roots.mmdebstrap(release, target, log_path, *options,
                         # emulation.py has registered qemu where mmdebstrap cannot see it
                         "--skip=check/qemu", "--include=" + ",".join(chosen),
                         enter=["/usr/bin/python3", EMULATION, "--"])
    return roots.used(roots.Root(release, cross.ARCH, "\n".join([*options, *chosen]), make), figures)


def emulated(root, overlay, binds, argv):
    """argv for running `argv` in the arm64 `root` under emulation, its changes in `overlay`."""
    options = ["--root", root, "--scratch", overlay]
    for path in binds:
        options += ["--bind", path]
    return ["/usr/bin/python3", EMULATION, *options, "--", *argv]


def install(release, root, overlay, deb, figures):
    """dpkg installs `deb` into the root, seen through `overlay`, and
    refuses to if what the package's Depends names is not there already,
    in versions that satisfy it."""
    started = time.monotonic()
    argv = emulated(root, overlay, [os.path.dirname(deb)],
                    ["env", *(f"{k}={v}" for k, v in INSIDE_ENV.items()), "dpkg", "--install", deb])
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{release}: dpkg --install of {os.path.basename(deb)} in the arm64 root failed "
                             f"({done.returncode}):\n{done.stdout}{done.stderr}")
    took = time.monotonic() - started
    figures.append(f"install {took:.1f} s")
    setting_up = [line for line in done.stdout.splitlines() if line.startswith("Setting up quorvane")]
    log(f"{release}: {os.path.basename(deb)} installed by dpkg in the arm64 root ({took:.1f} s): "
        f"{'; '.join(setting_up)}; Qt there: {', '.join(installed_qt(root))}")


def installed_qt(root):
    """The Qt packages installed in `root`, with their versions, as its dpkg database says."""
    with open(os.path.join(root, "var", "lib", "dpkg", "status")) as f:
        stanzas = [dict(line.split(": ", 1) for line in stanza.splitlines() if ": " in line and line[0] != " ")
                   for stanza in f.read().split("\n\n")]
    return sorted(f"{stanza['Package']}:{stanza['Architecture']} {stanza['Version']}" for stanza in stanzas
                  if "qt6" in stanza.get("Package", "") and stanza.get("Status", "").endswith(" installed"))


def launcher(root, overlay, desktop):
    """A program that starts the root's quorvane under emulation, seeing the
    desktop's directory (home, runtime directory, stand-ins), X sockets and
    session bus at their own paths: Panel starts it as it starts a
    built program."""
    path = os.path.join(desktop.dir, "quorvane-arm64")
    binds = [desktop.dir, X_SOCKETS]
    # The session bus, through which Qt finds the accessibility bus, where
    # its socket is a file (the accessibility bus's is in the runtime directory).
    bus = desktop.env["DBUS_SESSION_BUS_ADDRESS"]
    if bus.startswith("unix:path="):
        binds.append(bus.removeprefix("unix:path=").split(",")[0])
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec " + shlex.join(emulated(root, overlay, binds, [PROGRAM])) + "\n")
    os.chmod(path, 0o755)
    return path


def check_window(release, panel):
    size, hints = panel.size(), panel.size_hints()
    log(f"{release}: emulated arm64 quorvane: window {size[0]} x {size[1]}, minimum {hints.get('minimum')}, "
        f"maximum {hints.get('maximum')}")
    if size != (SIDE, SIDE) or hints.get("minimum") != (SIDE, SIDE) or hints.get("maximum") != (SIDE, SIDE):
        raise AssertionError(f"{release}: the window is {size}, size hints {hints}; wanted a fixed {SIDE} x {SIDE}")


def check_emulated(release, panel, overlay):
    """The window is that of the root's arm64 program, which qemu runs: the
    installed file is an arm64 ELF and the panel's process is qemu's.
    Returns that process's pid."""
    with open(os.path.join(overlay, "upper", PROGRAM.lstrip("/")), "rb") as f:
        header = f.read(20)
    machine = int.from_bytes(header[18:20], "little")
    runners = {os.path.realpath(f"/proc/{pid}/exe"): pid for pid in processes.descendants(panel.process.pid)
               if processes.process_name(pid) == os.path.basename(PROGRAM)}
    log(f"{release}: emulated arm64 quorvane: {PROGRAM} is an ELF for machine {machine} "
        f"({'aarch64' if machine == AARCH64 else 'not aarch64'}), run by {', '.join(sorted(runners))}")
    if header[:4] != b"\x7fELF" or machine != AARCH64:
        raise AssertionError(f"{release}: the installed {PROGRAM} is no arm64 program: {header!r}")
    if len(runners) != 1 or any("qemu-aarch64" not in runner for runner in runners):
        raise AssertionError(f"{release}: the panel's process is not run by qemu-aarch64: {runners}")
    return next(iter(runners.values()))


class Emulated:
    """The emulated program as accessible.Window finds it: by the pid the
    accessibility bus knows, this machine's pid of the process qemu runs it in."""

    def __init__(self, panel, pid):
        self.process = types.SimpleNamespace(pid=pid)
        self.check_running = panel.check_running


def accessible_window(panel, pid):
    """The window through AT-SPI, once the emulated program is on the
    accessibility bus, which takes it longer than the window."""
    waiting.wait_until(lambda: accessibility_lookup.applications_of(pid), "quorvane on the accessibility bus", timeout=WAIT)
    return accessible.Window(Emulated(panel, pid))


def check_widgets(release, window):
    """The buttons' and labels' texts and the output box's first text, as a screen reader reads them."""
    buttons, labels, texts = window.widgets()
    seen = ([button.name for button in buttons], [label.name for label in labels],
            [accessible.text_of(box) for box in texts])
    log(f"{release}: emulated arm64 quorvane: buttons {seen[0]}, labels {seen[1]}, output box {seen[2]}")
    wanted = (BUTTONS, [TEXTS["order"], TEXTS["version"]],
              [credit_line()])
    if seen != wanted:
        raise AssertionError(f"{release}: the widgets read {seen}, wanted {wanted}")
    return labels[0]


def buttons(panel):
    seen = []
    return waiting.wait_until(lambda: (seen.append(panel.button_rows()) or len(seen[-1]) == len(BUTTONS))
                              and seen[-1], f"the {len(BUTTONS)} buttons", timeout=WAIT,
                              seen=lambda: f"button rows {seen[-1]}")


def click(release, panel, stand_ins, status, rows, case, button, behaviour, expected):
    stand_ins.behave(CALL[button].split()[0], behaviour)
    calls = stand_ins.calls()
    panel.click_button(BUTTONS.index(button), rows)
    panel.wait_for_output(expected, timeout=WAIT)
    if stand_ins.calls() != calls + [CALL[button]]:
        raise AssertionError(f"{release}: {case}: the stand-ins were called {stand_ins.calls()[len(calls):]}, "
                             f"wanted [{CALL[button]!r}]")
    if status.name != STATUS[button]:
        raise AssertionError(f"{release}: {case}: the status label reads {status.name!r}, wanted {STATUS[button]!r}")
    log(f"{release}: emulated arm64 quorvane: {case}: {CALL[button]} -> {status.name!r}, {expected!r}")


def run_panel(release, root, overlay, figures):
    started = time.monotonic()
    with Desktop(accessibility=True) as desktop:
        accessible.connect(desktop)
        stand_ins = StandIns(os.path.join(desktop.dir, "stand-ins"))
        panel = Panel(desktop, stand_ins, env=accessible.ENV, binary=launcher(root, overlay, desktop))
        try:
            figures.append(f"window {time.monotonic() - started:.1f} s")
            pid = check_emulated(release, panel, overlay)
            check_window(release, panel)
            status = check_widgets(release, accessible_window(panel, pid))
            rows = buttons(panel)
            for case in CASES:
                click(release, panel, stand_ins, status, rows, *case)
        except AssertionError as error:
            raise AssertionError(f"{error}\nquorvane said:\n{panel.log()}") from None
        finally:
            panel.close()
    figures.append(f"emulated run {time.monotonic() - started:.1f} s")


def prove_cross(scratch, release, source_dir):
    began = time.monotonic()
    figures = []
    cross.package(release, packages.Sources(source_dir, scratch), scratch, figures)
    log(f"{release} {cross.ARCH} cross figures: {'; '.join(figures)}; total {time.monotonic() - began:.1f} s")
    return 0


def prove_emulated(scratch, release, source_dir):
    reason = emulation.why_unavailable()
    if reason:
        log(f"SKIPPED: arm64 programs cannot run here under emulation: {reason}")
        return guard.SKIP
    began = time.monotonic()
    figures = []
    built = cross.package(release, packages.Sources(source_dir, scratch), scratch, figures)
    with arm64_root(release, built.names_depended_on(), figures) as root:
        overlay = os.path.join(scratch, "overlay")
        install(release, root, overlay, built.deb, figures)
        run_panel(release, root, overlay, figures)
    log(f"{release} {cross.ARCH} emulated figures: {'; '.join(figures)}; total {time.monotonic() - began:.1f} s")
    return 0


PARTS = {"cross": prove_cross, "emulated": prove_emulated}


def main(part, release, source_dir, budget):
    if part not in PARTS:
        sys.exit(__doc__)
    return guard.main_for_release(PARTS[part], release, source_dir, budget)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
