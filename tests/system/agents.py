"""The desktops' graphical polkit agents whose password dialogs dialogs.py
drives in a booted container, per Debian release, and what else that needs
in the container's root. A release without an entry is not tried there."""

# release: [(name, program, Debian package)]
AGENTS = {
    "debian12": [("lxpolkit", "/usr/bin/lxpolkit", "lxpolkit")],  # LXDE's
}
# GIO's desktop-entry launcher (gio launch), which GNOME, Cinnamon, MATE and
# Xfce start entries through.
TOOLS = ["libglib2.0-bin"]


def packages(release):
    """What the root of `release` needs for the dialog test."""
    agents = AGENTS.get(release, [])
    return [package for _, _, package in agents] + (TOOLS if agents else [])
