"""Checks that every icon the installed desktop entries and polkit actions
name is found by a desktop with or without an SVG loader: the SVG in
hicolor's scalable directory, and PNG renditions of it, among them the
48 x 48 one that freedesktop.org's icon theme standard asks every application to
install. Each PNG must have the size its directory names, which is all
that an icon theme's lookup trusts.

Usage: /usr/bin/python3 icons.py ROOT PREFIX
Prints what is wrong and exits 1, or exits 0 in silence."""

import glob
import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
REQUIRED_PNG_SIZE = 48


def named_icons(share):
    """The icon names the installed desktop entries and polkit actions use."""
    names = set()
    for entry in glob.glob(os.path.join(share, "applications", "*.desktop")):
        with open(entry, encoding="utf-8") as lines:
            names.update(line.split("=", 1)[1].strip() for line in lines if line.startswith("Icon="))
    for policy in glob.glob(os.path.join(share, "polkit-1", "actions", "*.policy")):
        names.update(element.text.strip() for element in ElementTree.parse(policy).iter("icon_name"))
    return names


def png_size(path):
    """Width and height from the PNG header, or None if it is not a PNG."""
    with open(path, "rb") as png:
        head = png.read(24)
    if len(head) < 24 or not head.startswith(PNG_SIGNATURE) or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def rendition_problems(hicolor):
    found = []
    for path in sorted(glob.glob(os.path.join(hicolor, "*", "apps", "*.png"))):
        directory = os.path.basename(os.path.dirname(os.path.dirname(path)))
        shown = os.path.relpath(path, hicolor)
        wanted = re.fullmatch(r"(\d+)x(\d+)", directory)
        size = png_size(path)
        if not wanted:
            found.append(f"{shown}: a PNG outside a size directory")
        elif size is None:
            found.append(f"{shown}: not a PNG")
        elif size != (int(wanted[1]), int(wanted[2])):
            found.append(f"{shown}: {size[0]} x {size[1]}, its directory says {directory}")
    return found


def main(root, prefix):
    share = os.path.join(root, prefix.lstrip("/"), "share")
    hicolor = os.path.join(share, "icons", "hicolor")
    names = named_icons(share)
    found = [] if names else ["no desktop entry or polkit action names an icon"]
    for name in sorted(names):
        for wanted in (f"scalable/apps/{name}.svg",
                       f"{REQUIRED_PNG_SIZE}x{REQUIRED_PNG_SIZE}/apps/{name}.png"):
            if not os.path.isfile(os.path.join(hicolor, wanted)):
                found.append(f"icon {name!r}: no hicolor/{wanted}")
    found += rendition_problems(hicolor)
    if found:
        sys.exit("icons: " + "; ".join(found))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
