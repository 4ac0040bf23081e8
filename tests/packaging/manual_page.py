"""Checks the manual page against what a reader relies on: its title line
names the program's version; under each button it names the very command
line the program runs for it; each failure text it shows as an example takes
one of the forms the program writes, every form shown at least once; the
files it names below /usr and the programs its examples run are the
installed ones, and the menu entries it names by their names; and the exit
status it gives for when no window can be opened is the one PROGRAM exits
with when it has no display. The commands and the forms come from
tests/texts.json, which the program's own tests also hold it to.

Usage: /usr/bin/python3 manual_page.py MANUAL_PAGE TEXTS_JSON VERSION ROOT PROGRAM
ROOT is a tree the program was installed into with the prefix /usr.
Prints what differs and exits 1, or exits 0 in silence."""

import configparser
import glob
import json
import os
import re
import subprocess
import sys

ESCAPES = {r"\-": "-", r"\(dq": '"', r"\(aq": "'", r"\ ": " ", r"\&": "", r"\%": "", r"\e": "\\"}


def plain(roff):
    text = re.sub(r"^\.B\s+", "", roff)
    for escape, char in ESCAPES.items():
        text = text.replace(escape, char)
    return text.strip()


def tagged_paragraphs(lines):
    """(tag, first line of the body) of every tagged paragraph (.TP)."""
    return [(plain(lines[at + 1]), plain(lines[at + 2]))
            for at, line in enumerate(lines[:-2]) if line.strip() == ".TP"]


def quoted_examples(line):
    """The texts of .RB \\(lq "TEXT" \\(rq and .RB \\(lq TEXT \\(rq."""
    found = re.match(r'\.RB \\\(lq "?(.*?)"? \\\(rq', line)
    return [plain(found.group(1))] if found else []


def version_problems(lines, version):
    title = next((line for line in lines if line.startswith(".TH ")), "")
    if f'"Quorvane {version}"' not in title:
        return [f"title line {title!r} does not name Quorvane {version}"]
    return []


def command_problems(lines, calls):
    documented = dict(tagged_paragraphs(lines))
    return [f"{button}: documented as {documented.get(button)!r}, the program runs {command!r}"
            for button, command in calls.items() if documented.get(button) != command]


def failure_examples(lines):
    """The failure texts the page shows: the tags, and the quoted texts, of
    the list that follows 'in one of these forms:', up to its end (.hy)."""
    start = next(at for at, line in enumerate(lines) if line.rstrip().endswith("in one of these forms:"))
    end = next(at for at in range(start, len(lines)) if lines[at].strip() == ".hy")
    section = lines[start:end]
    examples = [tag for tag, _ in tagged_paragraphs(section)]
    return examples + [text for line in section for text in quoted_examples(line)]


def section(lines, name):
    """The lines of the section .SH NAME, without its heading."""
    heads = [at for at, line in enumerate(lines) if line.startswith(".SH ")]
    for start, end in zip(heads, heads[1:] + [len(lines)]):
        if lines[start][4:].strip().strip('"') == name:
            return lines[start + 1:end]
    return []


def failure_problems(lines, forms):
    try:
        examples = failure_examples(lines)
    except StopIteration:
        return ["no list of the failure texts ('in one of these forms:' ... '.hy')"]
    problems = [f"failure text {text!r} takes none of the forms the program writes"
                for text in examples if not any(re.search(form, text) for form in forms.values())]
    problems += [f"no example of the failure form {name!r}" for name, form in forms.items()
                 if not any(re.search(form, text) for text in examples)]
    return problems


def outside_failure_list(lines):
    """The page without its list of failure texts, whose paths are examples."""
    try:
        start = next(at for at, line in enumerate(lines) if line.rstrip().endswith("in one of these forms:"))
        end = next(at for at in range(start, len(lines)) if lines[at].strip() == ".hy")
    except StopIteration:
        return lines
    return lines[:start] + lines[end:]


def installed_file_problems(lines, root):
    """Every file the page names below /usr is one the tree has."""
    text = "\n".join(plain(line) for line in outside_failure_list(lines))
    named = sorted(set(re.findall(r"(?<![\w/])/usr/[\w.+/-]*[\w+-]", text)))
    return [f"names {path}, which is not installed" for path in named
            if not os.path.exists(os.path.join(root, path.lstrip("/")))]


def example_problems(lines, root):
    """Each command line shown (.nf ... .fi) runs programs of the package by
    their installed names."""
    installed = {os.path.basename(path) for path in glob.glob(os.path.join(root, "usr/bin/*"))}
    problems = []
    inside = False
    for line in outside_failure_list(lines):
        if line.startswith(".nf"):
            inside = True
        elif line.startswith(".fi"):
            inside = False
        elif inside:
            for word in re.findall(r"(?<![\w$/.-])quorvane[\w.-]*", plain(line)):
                if word not in installed:
                    problems.append(f"the example {plain(line)!r} runs {word!r}, which /usr/bin does not hold")
    return problems


def menu_entry_problems(lines, root):
    """The menu entries it names are those installed, under their names."""
    names = set()
    for path in glob.glob(os.path.join(root, "usr/share/applications/*.desktop")):
        entry = configparser.ConfigParser(interpolation=None)
        entry.read(path)
        names.add(entry["Desktop Entry"]["Name"])
    quoted = {text for line in lines for text in quoted_examples(line)}
    named = {text for text in quoted if re.fullmatch(r"Quorvane( \(.*\))?", text)}
    return ([f"names the menu entry {name!r}, which no installed entry is called" for name in sorted(named - names)]
            + [f"does not name the installed menu entry {name!r}" for name in sorted(names - named)])


def no_window_status(lines):
    """The status EXIT STATUS gives for when no window can be opened, or None."""
    body = section(lines, "EXIT STATUS")
    for at, line in enumerate(body):
        if line.strip() == ".TP" and at + 1 < len(body):
            text = []
            for following in body[at + 2:]:
                if following.startswith((".TP", ".PP", ".SH")):
                    break
                text.append(plain(following))
            if re.search(r"no window", " ".join(text), re.IGNORECASE):
                return plain(body[at + 1])
    return None


def exit_status_problems(lines, program):
    documented = no_window_status(lines)
    if documented is None:
        return ["EXIT STATUS gives no status for when no window can be opened"]
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment["QT_QPA_PLATFORM"] = "xcb"
    try:
        ran = subprocess.run([program], env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return [f"{program} without a display did not end within 60 s"]
    if documented != str(ran.returncode):
        return [f"EXIT STATUS says {documented} when no window can be opened; without a display, "
                f"{program} exits with {ran.returncode}: {(ran.stderr.strip().splitlines() or [''])[0]!r}"]
    return []


def main(page_path, texts_path, version, root, program):
    with open(texts_path) as f:
        texts = json.load(f)
    forms = {name: form for name, form in texts["failure_forms"].items() if name != "about"}
    with open(page_path) as f:
        lines = f.read().splitlines()
    problems = (version_problems(lines, version) + command_problems(lines, texts["call"])
                + failure_problems(lines, forms) + installed_file_problems(lines, root)
                + example_problems(lines, root) + menu_entry_problems(lines, root)
                + exit_status_problems(lines, program))
    if problems:
        sys.exit("\n".join(problems))


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    main(*sys.argv[1:])
