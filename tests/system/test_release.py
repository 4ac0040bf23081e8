"""The Debian package of this tree proved on one Debian release.

In a root of RELEASE holding that release's build dependencies from
debian/control (roots.build_root), the package is built with
tools/build-package, which runs the project's test suite there, and checked
with lintian (packages.py). A root of the same release holding what the
package's Depends and its DEP-8 tests' Depends name, installed by apt, is
then booted with systemd-nspawn, and autopkgtest runs the DEP-8 tests there
(dep8.py): it installs the package offline and runs each test of
debian/tests/control from the source package; those of scenarios.py click
the installed /usr/bin/quorvane against the container's real systemd and
Apache, as root, as a user with no rights and as a user the example polkit
rule lets manage apache2.service;
then launcher.py runs the administrator's launcher as an ordinary user,
authorised by polkit and refused, on X and in the user's mutter and kwin
Wayland sessions, and dialogs.py drives the graphical polkit agents'
password dialogs in front of it (agents.py names them per release); on
every release but unstable, which gets what Debian's checks of an upload
run (guard.UPLOAD_CHECKS_ONLY).

Usage, as root: /usr/bin/python3 test_release.py RELEASE SOURCE_DIR BUDGET
(seconds). Exits 77 (skipped) when it cannot run here (not root, a chroot,
no namespaces) or when QUORVANE_TEST_RELEASES leaves RELEASE out.
QUORVANE_TEST_CACHE overrides the cache directory; QUORVANE_TEST_PICTURES
names a directory to keep the password dialogs' pictures in."""

import glob
import os
import sys
import time

import agents
import dep8
import dialogs
import guard
import packages
import pictures
import roots
from booted import booted, run_dialogs, run_launcher
from guard import log


def boot_root(release, built, sources, figures):
    """The root this test boots for `release`: what the package's Depends,
    its DEP-8 tests' Depends and the dialogs' agents name. The test across
    releases boots the same one, so that no second root is made for it."""
    needed = built.names_depended_on() + dep8.test_dependencies(sources.dir) + agents.packages(release)
    return roots.boot_root(release, needed, figures)


def keep_pictures(results):
    """With QUORVANE_TEST_PICTURES naming a directory (make screenshots),
    the password dialogs' pictures are kept there, made small: those of the
    agents that show the panel's icon in the dialog, whose pictures the
    dialog test found the icon in (Plasma 6's, which shows none, is black
    in its picture)."""
    directory = os.environ.get("QUORVANE_TEST_PICTURES")
    if not directory:
        return
    for shot in sorted(glob.glob(os.path.join(results, "dialog-*.png"))):
        agent = os.path.basename(shot)[len("dialog-"):-len(".png")]
        if dialogs.WAYS[agent].icon != dialogs.IN_THE_DIALOG:
            log(f"not kept: the picture of {agent}'s dialog, which shows the icon {dialogs.WAYS[agent].icon}")
            continue
        pictures.small_png(shot, os.path.join(directory, os.path.basename(shot)), scale=75)
        log(f"kept {os.path.join(directory, os.path.basename(shot))}")


def prove(scratch, release, source_dir):
    began = time.monotonic()
    figures = []
    sources = packages.Sources(source_dir, scratch)
    built = packages.package(release, sources, scratch, figures)
    with boot_root(release, built, sources, figures) as root:
        with booted(release, root, [built.deb], scratch, figures) as container:
            dep8.run(release, container, built.deb, figures)
            if release not in guard.UPLOAD_CHECKS_ONLY:
                run_launcher(release, container, figures)
                run_dialogs(release, container, figures)
                keep_pictures(container.results)
    log(f"{release} figures: {'; '.join(figures)}; total {time.monotonic() - began:.1f} s")
    return 0


def main(release, source_dir, budget):
    return guard.main_for_release(prove, release, source_dir, budget)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
