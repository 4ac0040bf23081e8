"""Checks the administrator's launcher and its polkit action in an installed
tree: pkexec finds the action by the path it is asked to run, so the
launcher's Exec line must run the installed script that runs "pkexec PROGRAM"
and the action's exec.path must be that same PROGRAM, the program installed
in the tree. pkexec refuses a caller whose parent has ended, which is what
desktops' launchers leave it, so the script must stay pkexec's parent, and
end with its status (checked by running it with a stand-in pkexec); allow_gui must be true, or
pkexec drops DISPLAY and the panel cannot open; the defaults ask for an
administrator's password. In a menu the entry is told from the ordinary one
by its Name, and it shows only where pkexec is installed (TryExec), which the
package only recommends; software centres list it (a launchable of the
metainfo); and the manual page names the command it runs, for the /usr tree
the Debian package ships (the page is written for that one).

Usage: /usr/bin/python3 admin_launcher.py ROOT PREFIX
(ROOT the directory installed into, PREFIX the prefix below it, e.g. /usr).
Prints each problem and exits 1, or exits 0 in silence."""

import configparser
import gzip
import os
import re
import shlex
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

ACTION = "org.quorvane.quorvane.run-as-root"
POLICY = "share/polkit-1/actions/org.quorvane.quorvane.policy"
LAUNCHER = "share/applications/quorvane-admin.desktop"
PKEXEC_SCRIPT = "libexec/quorvane/quorvane-pkexec"
ORDINARY_LAUNCHER = "share/applications/quorvane.desktop"
METAINFO = "share/metainfo/org.quorvane.quorvane.metainfo.xml"
MANUAL_PAGES = ("share/man/man1/quorvane.1", "share/man/man1/quorvane.1.gz")
DEFAULTS = {"allow_any": "auth_admin", "allow_inactive": "auth_admin", "allow_active": "auth_admin_keep"}
EXEC_PATH = "org.freedesktop.policykit.exec.path"
ALLOW_GUI = "org.freedesktop.policykit.exec.allow_gui"


def policy_problems(path, program):
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as error:
        return [f"polkit policy {path}: not well-formed XML: {error}"]
    if root.tag != "policyconfig":
        return [f"polkit policy: the root element is <{root.tag}>, not <policyconfig>"]
    actions = {action.get("id"): action for action in root.findall("action")}
    if list(actions) != [ACTION]:
        return [f"polkit policy: its actions are {sorted(actions, key=str)}, not only {ACTION}"]
    action = actions[ACTION]
    problems = []
    for name, expected in DEFAULTS.items():
        found = action.findtext(f"defaults/{name}")
        if found != expected:
            problems.append(f"polkit policy: defaults/{name} is {found!r}, not {expected!r}")
    annotations = {note.get("key"): (note.text or "").strip() for note in action.findall("annotate")}
    if annotations.get(EXEC_PATH) != program:
        problems.append(f"polkit policy: {EXEC_PATH} is {annotations.get(EXEC_PATH)!r}, "
                        f"not the installed program {program!r}")
    if annotations.get(ALLOW_GUI) != "true":
        problems.append(f"polkit policy: {ALLOW_GUI} is {annotations.get(ALLOW_GUI)!r}, not 'true'")
    for name in ("description", "message"):
        if not (action.findtext(name) or "").strip():
            problems.append(f"polkit policy: the action has no {name}")
    return problems


def desktop_entry(path):
    """The keys of the entry's [Desktop Entry] group, or the error reading it."""
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str  # keys are case-sensitive
    try:
        with open(path) as f:
            entry.read_file(f)
        return dict(entry["Desktop Entry"]), None
    except (OSError, configparser.Error, KeyError) as error:
        return {}, f"{path}: {error!r}"


# A stand-in for pkexec: records its parent and its arguments, and ends with 7.
STAND_IN_PKEXEC = """#!/bin/sh
printf '%s\\n' "$PPID" "$@" > "$QUORVANE_TEST_SAID"
exit 7
"""


def pkexec_script_problems(root, script, program):
    """Runs the installed script with a stand-in pkexec first on PATH."""
    path = os.path.join(root, script.lstrip("/"))
    if not os.access(path, os.X_OK):
        return [f"administrator's launcher: its script {script} is not an installed program"]
    with tempfile.TemporaryDirectory() as stand_ins:
        with open(os.path.join(stand_ins, "pkexec"), "w") as f:
            f.write(STAND_IN_PKEXEC)
        os.chmod(os.path.join(stand_ins, "pkexec"), 0o755)
        said_path = os.path.join(stand_ins, "said")
        env = {"PATH": f"{stand_ins}:/usr/bin:/bin", "QUORVANE_TEST_SAID": said_path}
        script_process = subprocess.Popen([path], env=env, stdin=subprocess.DEVNULL)
        status = script_process.wait()
        try:
            with open(said_path) as f:
                parent, *arguments = f.read().splitlines()
        except (OSError, ValueError):
            return [f"administrator's launcher: {script} never ran pkexec (status {status})"]
    problems = []
    if arguments != [program]:
        problems.append(f"administrator's launcher: {script} runs pkexec {arguments}, not [{program!r}]")
    if parent != str(script_process.pid):
        problems.append(f"administrator's launcher: pkexec's parent is {parent}, not {script} "
                        f"({script_process.pid}): started from a menu, pkexec would find its parent gone")
    if status != 7:
        problems.append(f"administrator's launcher: {script} ended with {status}, pkexec with 7")
    return problems


def launcher_problems(root, prefix, program):
    usr = os.path.join(root, prefix.lstrip("/"))
    entry, error = desktop_entry(os.path.join(usr, LAUNCHER))
    if error:
        return [f"administrator's launcher: {error}"]
    exec_line = entry.get("Exec", "")
    script = os.path.join(prefix, PKEXEC_SCRIPT)
    problems = []
    if shlex.split(exec_line) != [script]:
        problems.append(f"administrator's launcher: Exec is {exec_line!r}, not {script!r}")
    problems += pkexec_script_problems(root, script, program)
    if entry.get("TryExec") != "pkexec":
        problems.append(f"administrator's launcher: TryExec is {entry.get('TryExec')!r}, not 'pkexec': "
                        "without pkexec it would show and do nothing")
    ordinary, error = desktop_entry(os.path.join(usr, ORDINARY_LAUNCHER))
    if error:
        problems.append(f"ordinary launcher: {error}")
    elif entry.get("Name") == ordinary.get("Name"):
        problems.append(f"administrator's launcher: Name {entry.get('Name')!r} is the ordinary launcher's: "
                        "a menu would show two entries alike")
    return problems


def metainfo_problems(path):
    try:
        launchables = {node.text for node in ElementTree.parse(path).getroot().findall("launchable")}
    except (OSError, ElementTree.ParseError) as error:
        return [f"metainfo {path}: {error}"]
    wanted = {os.path.basename(ORDINARY_LAUNCHER), os.path.basename(LAUNCHER)}
    return [f"metainfo: no launchable {name}: software centres would not offer it"
            for name in sorted(wanted - launchables)]


def manual_page_problems(usr, program):
    """The page, as the /usr tree has it, names the administrator's command."""
    for page in MANUAL_PAGES:
        path = os.path.join(usr, page)
        if os.path.exists(path):
            with (gzip.open if path.endswith(".gz") else open)(path, "rt") as f:
                text = f.read()
            named = set(re.findall(r"pkexec (/\S*?)\"?\s", text.replace("\\-", "-")))
            if named != {program}:
                return [f"manual page: names {sorted(named)} after pkexec, the launcher runs {program!r}"]
            return []
    return [f"no manual page in {usr}"]


def main(root, prefix):
    usr = os.path.join(root, prefix.lstrip("/"))
    program = os.path.join(prefix, "bin", "quorvane")
    problems = []
    if not os.access(os.path.join(root, program.lstrip("/")), os.X_OK):
        problems.append(f"{program} is not installed, which the launcher and the action name")
    problems += policy_problems(os.path.join(usr, POLICY), program)
    problems += launcher_problems(root, prefix, program)
    problems += metainfo_problems(os.path.join(usr, METAINFO))
    if prefix.rstrip("/") == "/usr":
        problems += manual_page_problems(usr, program)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
