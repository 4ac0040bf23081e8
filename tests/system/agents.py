"""The desktops' graphical polkit agents whose password dialogs dialogs.py
drives in a booted container, per Debian release, and what else that needs
in the container's root. A release without an entry is not tried there.

Debian 12 has one for each desktop. Debian 13 dropped policykit-1-gnome:
Cinnamon and GNOME Flashback bring an agent inside their own shell, which
runs only in their whole session, and Xfce's task names none. Testing adds
xfce-polkit, Xfce's own, started by its session (OnlyShowIn=XFCE)."""

import subprocess

# The agents each release ships for its desktops, as (name, Debian package,
# the file name of the program the desktop's autostart entry starts).
LXDE = ("lxpolkit", "lxpolkit", "lxpolkit")
MATE = ("polkit-mate", "mate-polkit", "polkit-mate-authentication-agent-1")
GNOME = ("polkit-gnome", "policykit-1-gnome", "polkit-gnome-authentication-agent-1")  # Xfce, Cinnamon, Flashback
LXQT = ("lxqt-policykit", "lxqt-policykit", "lxqt-policykit-agent")
PLASMA = ("polkit-kde", "polkit-kde-agent-1", "polkit-kde-authentication-agent-1")
# Plasma 6's agent, a dialog of another make (Kirigami) than Plasma 5's.
PLASMA6 = ("polkit-kde6", "polkit-kde-agent-1", "polkit-kde-authentication-agent-1")
XFCE = ("xfce-polkit", "xfce-polkit", "xfce-polkit")
AGENTS = {
    "debian12": [LXDE, MATE, GNOME, LXQT, PLASMA],
    "debian13": [LXDE, MATE, LXQT, PLASMA6],
    "debian14": [LXDE, MATE, LXQT, PLASMA6, XFCE],
}
# What an agent's dialog needs that its desktop always brings. Plasma 5's
# agent draws the action's icon onto the icon theme's key (dialog-password)
# as the dialog's window icon, and with no theme holding one it has none;
# Plasma installs Breeze. MATE's draws it onto the same key in the dialog,
# which from Debian 13 on Adwaita, where GTK looks, holds as a picture only
# in AdwaitaLegacy (beside a drawing that needs an SVG loader).
NEEDS = {
    "debian12": {"polkit-kde-agent-1": ["breeze-icon-theme"]},
    "debian13": {"mate-polkit": ["adwaita-icon-theme-legacy"]},
    "debian14": {"mate-polkit": ["adwaita-icon-theme-legacy"]},
}
# Steps of the dialog test (dialogs.PARTS, or EVERY_STEP) that an agent of
# a release fails, not tried there and said so each run, with what was
# seen. None now.
EVERY_STEP = "every step"
NOT_TRIED = {}
# The desktops' launchers of desktop entries: GIO's (gio launch), which
# GNOME, Cinnamon, MATE and Xfce start entries through, and KDE's (kioclient
# exec), Plasma's.
TOOLS = ["libglib2.0-bin", "kde-cli-tools"]


def packages(release):
    """What the root of `release` needs for the dialog test."""
    agents = AGENTS.get(release, [])
    needs = NEEDS.get(release, {})
    return [needed for _, package, _ in agents for needed in [package, *needs.get(package, [])]] + \
        (TOOLS if agents else [])


def program(package, file_name):
    """The path of the installed program `file_name` of `package`, as dpkg
    lists it; None when the package is not installed or holds no such file.
    Each package puts its agent elsewhere (/usr/bin, /usr/libexec, a
    directory of its own), and that moves between releases."""
    listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    if listed.returncode != 0:
        return None
    found = [path for path in listed.stdout.splitlines() if path.endswith("/" + file_name)]
    return found[0] if found else None
