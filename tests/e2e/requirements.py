"""What a test needs installed, said by the Debian package it comes from:
a missing one makes the test skip saying so, or fail where make test or
the DEP-8 test's Depends should have installed it.

Standard library only; run with Debian's /usr/bin/python3."""

import os
import shutil

# Programs the tests run, and the Debian package each comes from.
TOOLS = {
    "Xvfb": "xvfb",
    "openbox": "openbox",
    "dbus-daemon": "dbus",
    "xdotool": "xdotool",
    "xprop": "x11-utils",
    "xwininfo": "x11-utils",
    "xmessage": "x11-utils",
    "xclip": "xclip",
    "wmctrl": "wmctrl",
    "import": "imagemagick",
}
AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


class MissingTool(RuntimeError):
    pass


def require_tools(tools=TOOLS):
    """tools: {program: the Debian package it comes from}."""
    missing = [f"{name} (package {package})" for name, package in tools.items() if shutil.which(name) is None]
    if missing:
        raise MissingTool("needed but not installed: " + ", ".join(missing)
                          + "; make test installs them, and a DEP-8 test gets them from its Depends"
                          " in debian/tests/control")


def require_accessibility_bus():
    if not os.access(AT_SPI_BUS_LAUNCHER, os.X_OK):
        raise MissingTool(f"needed but not installed: {AT_SPI_BUS_LAUNCHER} (package at-spi2-core); "
                          "make test installs it")


def quorvane_binary():
    path = os.environ.get("QUORVANE_BINARY", "")
    if not os.access(path, os.X_OK):
        raise MissingTool(f"QUORVANE_BINARY must name the built quorvane program (got {path!r})")
    return path
