"""Checks the manual page against the program: its title line names the
program's version; under each button it names the very command line the
program runs for it; and each failure text it shows as an example takes one
of the forms the program writes, every form shown at least once. The
commands and the forms come from tests/texts.json, which the program's own
tests also hold it to.

Usage: /usr/bin/python3 manual_page.py MANUAL_PAGE TEXTS_JSON VERSION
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


def main(page_path, texts_path, version):
    with open(texts_path) as f:
        texts = json.load(f)
    forms = {name: form for name, form in texts["failure_forms"].items() if name != "about"}
    with open(page_path) as f:
        lines = f.read().splitlines()
    problems = (version_problems(lines, version) + command_problems(lines, texts["call"])
                + failure_problems(lines, forms))
    if problems:
        sys.exit("\n".join(problems))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
