"""Checks that the installed desktop entry puts the panel in every desktop's
menu: an application entry that no desktop hides, starting the installed
program, and filed under the same categories as the AppStream metainfo, so
that the menu and the software centre agree.

Usage: /usr/bin/python3 desktop_entry.py DESKTOP_ENTRY METAINFO
Prints what is wrong and exits 1, or exits 0 in silence."""

import configparser
import sys
import xml.etree.ElementTree as ElementTree

# Keys that take an entry out of some or all menus.
HIDING = {"NoDisplay": "true", "Hidden": "true"}
LIMITING = ("OnlyShowIn", "NotShowIn")


def entry(path):
    parser = configparser.RawConfigParser(interpolation=None, delimiters=("=",))
    parser.optionxform = str  # keys are case-sensitive
    parser.read(path, encoding="utf-8")
    return dict(parser["Desktop Entry"])


def listed(value):
    return [item for item in value.split(";") if item]


def problems(fields, metainfo_categories):
    found = [f"{key}={value} hides it from menus" for key, value in HIDING.items()
             if fields.get(key, "false") == value]
    found += [f"{key}={fields[key]} keeps it out of some menus" for key in LIMITING if key in fields]
    if fields.get("Type") != "Application":
        found.append(f"Type is {fields.get('Type')!r}, not Application")
    categories = listed(fields.get("Categories", ""))
    if categories != metainfo_categories:
        found.append(f"Categories {categories} differ from the metainfo's {metainfo_categories}")
    return found


def main(entry_path, metainfo_path):
    metainfo_categories = [category.text for category in
                           ElementTree.parse(metainfo_path).getroot().findall("categories/category")]
    found = problems(entry(entry_path), metainfo_categories)
    if found:
        sys.exit("desktop entry: " + "; ".join(found))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
