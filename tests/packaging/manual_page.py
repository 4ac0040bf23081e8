"""Checks that the manual page names, under each button, the very command
line the program runs for it, as tests/texts.json gives it.

Usage: /usr/bin/python3 manual_page_commands.py MANUAL_PAGE TEXTS_JSON
Prints what differs and exits 1, or exits 0 in silence."""

import json
import re
import sys

ESCAPES = {r"\-": "-", r"\(dq": '"', r"\(aq": "'", r"\ ": " ", r"\&": ""}


def plain(roff):
    text = re.sub(r"^\.B\s+", "", roff)
    for escape, char in ESCAPES.items():
        text = text.replace(escape, char)
    return text.strip()


def documented_commands(lines, buttons):
    """{button: command} for every tagged paragraph (.TP) whose tag is a button."""
    found = {}
    for at, line in enumerate(lines[:-2]):
        if line.strip() == ".TP" and plain(lines[at + 1]) in buttons:
            found[plain(lines[at + 1])] = plain(lines[at + 2])
    return found


def main(page_path, texts_path):
    with open(texts_path) as f:
        calls = json.load(f)["call"]
    with open(page_path) as f:
        documented = documented_commands(f.read().splitlines(), calls)
    problems = [f"{button}: documented as {documented.get(button)!r}, the program runs {command!r}"
                for button, command in calls.items() if documented.get(button) != command]
    if problems:
        sys.exit("\n".join(problems))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
