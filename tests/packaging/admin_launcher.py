"""Checks the administrator's launcher and its polkit action in an installed
tree: pkexec finds the action by the path it is asked to run, so the
launcher's Exec line must be "pkexec PROGRAM" and the action's exec.path that
same PROGRAM, the program installed in the tree; allow_gui must be true, or
pkexec drops DISPLAY and the panel cannot open; the defaults ask for an
administrator's password.

Usage: /usr/bin/python3 admin_launcher.py ROOT PREFIX
(ROOT the directory installed into, PREFIX the prefix below it, e.g. /usr).
Prints each problem and exits 1, or exits 0 in silence."""

import configparser
import os
import shlex
import sys
import xml.etree.ElementTree as ElementTree

ACTION = "org.quorvane.quorvane.run-as-root"
POLICY = "share/polkit-1/actions/org.quorvane.quorvane.policy"
LAUNCHER = "share/applications/quorvane-admin.desktop"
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


def launcher_problems(path, program):
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str  # keys are case-sensitive
    try:
        with open(path) as f:
            entry.read_file(f)
        exec_line = entry["Desktop Entry"]["Exec"]
    except (OSError, configparser.Error, KeyError) as error:
        return [f"administrator's launcher {path}: no Exec line: {error!r}"]
    if shlex.split(exec_line) != ["pkexec", program]:
        return [f"administrator's launcher: Exec is {exec_line!r}, not 'pkexec {program}'"]
    return []


def main(root, prefix):
    usr = os.path.join(root, prefix.lstrip("/"))
    program = os.path.join(prefix, "bin", "quorvane")
    problems = []
    if not os.access(os.path.join(root, program.lstrip("/")), os.X_OK):
        problems.append(f"{program} is not installed, which the launcher and the action name")
    problems += policy_problems(os.path.join(usr, POLICY), program)
    problems += launcher_problems(os.path.join(usr, LAUNCHER), program)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
