"""The desktops' graphical polkit agents whose password dialogs dialogs.py
drives in a booted container, per Debian release, and what else that needs
in the container's root. A release without an entry is not tried there."""

# release: [(name, program, Debian package)]
AGENTS = {
    "debian12": [("lxpolkit", "/usr/bin/lxpolkit", "lxpolkit")],  # LXDE's
}
# The desktops' launchers of desktop entries: GIO's (gio launch), which
# GNOME, Cinnamon, MATE and Xfce start entries through, and KDE's (kioclient
# exec), Plasma's.
TOOLS = ["libglib2.0-bin", "kde-cli-tools"]


def packages(release):
    """What the root of `release` needs for the dialog test."""
    agents = AGENTS.get(release, [])
    return [package for _, _, package in agents] + (TOOLS if agents else [])
