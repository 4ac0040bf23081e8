"""Checks the project's texts as a reader follows them: every relative link
of README.md, NEWS and docs/*.md leads to a file of the tree and, with an
anchor, to a heading of that page; README.md leads to every page of docs/,
to NEWS, LICENSE and the manual page; no page has two headings of the same
name (their anchors would clash); the documents the manual page points to
exist; and where a text says what the package recommends or suggests, it
names what debian/control says. With --installed, the list of what
`make install` installs in docs/building.md (its paragraph "This installs
...") against a tree installed with the prefix /usr: each file it names is
there, each file there is named, and the icon's sizes are those installed.

Usage: /usr/bin/python3 doc_links.py SOURCE_DIR
       /usr/bin/python3 doc_links.py --installed SOURCE_DIR ROOT
       /usr/bin/python3 doc_links.py --self-test
Prints what is wrong and exits 1, or exits 0 in silence."""

import glob
import os
import re
import sys
import tempfile

LINK = re.compile(r"!?\[(?:[^\]`]|`[^`]*`)*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
# "recommends `a`, `b` and `c`": a list of packages copied from debian/control.
RELATION_WORDS = {"recommends": "Recommends", "suggests": "Suggests"}
LISTED = re.compile(r"\b(recommends|suggests)\s+((?:`[a-z0-9.+-]+`(?:,\s*|\s+and\s+|\s+or\s+)?)+)")
README_LEADS_TO = ["NEWS", "LICENSE", "data/quorvane.1"]


def texts(source):
    return ["README.md", "NEWS"] + sorted(os.path.relpath(path, source)
                                         for path in glob.glob(os.path.join(source, "docs", "*.md")))


def prose(text):
    """The lines outside fenced code blocks, and the text of inline code blanked only for links."""
    lines, fenced = [], False
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        lines.append("" if fenced else line)
    return lines


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[`*]", "", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def headings(lines):
    return [HEADING.match(line).group(2) for line in lines if HEADING.match(line)]


def anchors(path):
    with open(path, encoding="utf-8") as f:
        return {slug(heading) for heading in headings(prose(f.read()))}


def link_problems(source, name, lines):
    problems, targets = [], set()
    here = os.path.dirname(os.path.join(source, name))
    for number, line in enumerate(lines, 1):
        for target in LINK.findall(line):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):
                continue  # another site, or mail
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(here, path)) if path else os.path.join(source, name)
            where = f"{name}:{number}: [{target}]"
            if not os.path.exists(resolved):
                problems.append(f"{where} leads to no file")
                continue
            targets.add(os.path.relpath(resolved, source))
            if anchor and not resolved.endswith(".md"):
                problems.append(f"{where}: an anchor into a file that is not a page")
            elif anchor and anchor not in anchors(resolved):
                problems.append(f"{where}: {os.path.relpath(resolved, source)} has no heading with the anchor #{anchor}")
    return problems, targets


def heading_problems(name, lines):
    seen, problems = set(), []
    for heading in headings(lines):
        if slug(heading) in seen:
            problems.append(f"{name}: the heading {heading!r} is there twice")
        seen.add(slug(heading))
    return problems


def control_relations(source):
    """The binary package's relation fields in debian/control: field -> package names."""
    fields, field = {}, None
    with open(os.path.join(source, "debian", "control"), encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if not line.startswith("#")]
    for line in lines:
        if line.startswith("Package:"):
            fields.clear()
        if re.match(r"^\S+:", line):
            field, _, value = line.partition(":")
            fields[field] = value
        elif field and line.startswith(" "):
            fields[field] += line
    return {name: {re.split(r"[\s(\[<]", item.strip())[0] for item in re.split(r"[,|]", value) if item.strip()}
            for name, value in fields.items()}


def copied_list_problems(source, name, lines, relations):
    problems = []
    text = " ".join(lines)
    for word, listed in LISTED.findall(text):
        field = RELATION_WORDS[word]
        said = set(re.findall(r"`([^`]+)`", listed))
        wanted = relations.get(field, set())
        if said != wanted:
            problems.append(f"{name}: says the package {word} {sorted(said)}; debian/control's {field} is {sorted(wanted)}")
    return problems


def manual_page_problems(source):
    with open(os.path.join(source, "data", "quorvane.1"), encoding="utf-8") as f:
        page = f.read().replace("\\-", "-")
    return [f"data/quorvane.1 points to {named}, which the source tree does not hold"
            for named in sorted(set(re.findall(r"(?<![\w/.-])(?:[\w-]+/)*[\w-]+\.md\b|(?<![\w/.-])docs/", page)))
            if not os.path.exists(os.path.join(source, named))]


def installed_list_problems(source, root):
    usr = os.path.join(root, "usr")
    with open(os.path.join(source, "docs", "building.md"), encoding="utf-8") as f:
        paragraphs = re.split(r"\n\s*\n", f.read())
    listing = next((text for text in paragraphs if text.startswith("This installs")), None)
    if listing is None:
        return ["docs/building.md: no paragraph 'This installs ...' saying what make install installs"]
    listing = " ".join(listing.split())
    named = re.findall(r"`((?:bin|libexec|share)/[^`]*)`", listing)
    named += [f"share/man/man{section}/{page}.{section}" for page, section in re.findall(r"`([\w-]+)\((\d)\)`", listing)]
    sizes = re.search(r"\(((?:\d+, )*\d+ and \d+) pixels", listing)
    sizes = re.findall(r"\d+", sizes.group(1)) if sizes else []
    patterns = [re.escape(path).replace("SIZExSIZE", r"(\d+)x\1") + ("" if path.endswith("/") else "$")
                for path in named]
    installed = sorted(os.path.relpath(os.path.join(top, name), usr)
                       for top, _, files in os.walk(usr) for name in files)
    problems = [f"docs/building.md names {path}, which make install does not install"
                for path, pattern in zip(named, patterns) if not any(re.match(pattern, file) for file in installed)]
    problems += [f"make install installs {file}, which docs/building.md does not name"
                 for file in installed if not any(re.match(pattern, file) for pattern in patterns)]
    for path, pattern in zip(named, patterns):
        if "SIZExSIZE" in path:
            found = sorted({re.match(pattern, file).group(1) for file in installed if re.match(pattern, file)}, key=int)
            if found != sizes:
                problems.append(f"docs/building.md gives {path} in the sizes {sizes}; installed are {found}")
    return problems


def problems_of(source):
    problems, reached = [], {}
    relations = control_relations(source)
    for name in texts(source):
        path = os.path.join(source, name)
        if not os.path.exists(path):
            problems.append(f"{name} is missing")
            continue
        with open(path, encoding="utf-8") as f:
            lines = prose(f.read())
        found, reached[name] = link_problems(source, name, lines)
        problems += found + heading_problems(name, lines) + copied_list_problems(source, name, lines, relations)
    pages = [name for name in texts(source) if name.startswith("docs/")]
    problems += [f"README.md leads to no {name}" for name in pages + README_LEADS_TO
                 if name not in reached.get("README.md", set())]
    return problems + manual_page_problems(source)


def self_test():
    """A tree with one fault of each kind: each must be reported."""
    files = {
        "README.md": "# Title\n\n[gone](docs/gone.md) [bad anchor](docs/a.md#nowhere) [ok](docs/a.md#a-page)\n"
                     "[n](NEWS) [l](LICENSE) [m](data/quorvane.1) [b](docs/building.md)\n\n## Twice\n\n## Twice\n\n"
                     "The package recommends `psmisc` and `sudo`.\n",
        "NEWS": "news\n", "LICENSE": "licence\n",
        "docs/a.md": "# A page\n\n```\n[not a link](nowhere.md)\n```\n",
        "docs/unreached.md": "# Unreached\n",
        "data/quorvane.1": ".SH SEE ALSO\nREADME.md and docs/missing.md\n",
        "debian/control": "Source: x\n\nPackage: x\n# a comment\nRecommends:\n psmisc,\n systemd,\n",
    }
    wanted = ["[docs/gone.md] leads to no file", "has no heading with the anchor #nowhere",
              "the heading 'Twice' is there twice", "README.md leads to no docs/unreached.md",
              "recommends ['psmisc', 'sudo']; debian/control's Recommends is ['psmisc', 'systemd']",
              "points to docs/missing.md"]
    files["docs/building.md"] = ("# B\n\nThis installs `bin/gone` and `share/i/SIZExSIZE/x.png` (16, 22 and 32 pixels),\n"
                                 "the page `x(1)` and `share/doc/x/`.\n")
    files.update({"root/usr/bin/stray": "", "root/usr/share/i/16x16/x.png": "", "root/usr/share/i/22x22/x.png": "",
                  "root/usr/share/man/man1/x.1": "", "root/usr/share/doc/x/a": ""})
    wanted += ["names bin/gone, which make install does not install",
               "installs bin/stray, which docs/building.md does not name",
               "in the sizes ['16', '22', '32']; installed are ['16', '22']"]
    with tempfile.TemporaryDirectory() as tree:
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
                f.write(text)
        found = problems_of(tree) + installed_list_problems(tree, os.path.join(tree, "root"))
    missed = [text for text in wanted if not any(text in problem for problem in found)]
    unexpected = [problem for problem in found if not any(text in problem for text in wanted)]
    if missed or unexpected:
        sys.exit("self-test: not reported: " + repr(missed) + "; reported but not planted: " + repr(unexpected))


def main(argv):
    if argv == ["--self-test"]:
        self_test()
    elif len(argv) == 3 and argv[0] == "--installed":
        problems = installed_list_problems(*argv[1:])
        if problems:
            sys.exit("\n".join(problems))
    elif len(argv) == 1:
        problems = problems_of(argv[0])
        if problems:
            sys.exit("\n".join(problems))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
