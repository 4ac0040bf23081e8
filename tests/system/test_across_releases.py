"""Each release's package offered to the other releases.

A package built on an older release must install on every newer one (whose
libraries provide what it depends on, as an upgrade from that release
leaves it installed) and work there: autopkgtest runs its DEP-8 tests smoke
and as-root on the newer release, against the real systemd and Apache.

A package built on a newer release needs libraries an older stable release
does not have (or not new enough): offered to a booted older stable release
with dpkg -i, dpkg must refuse it for its Depends and leave it unconfigured,
not installed. Testing and unstable are not judged against each other that
way: they hold the same libraries whenever no transition is under way, and
a package of unstable migrates to testing as it was built.

The packages and roots are those test_release.py makes for each release
(found in the cache after the tests system_RELEASE). Each release is booted
once and offered every package it is judged with, the package purged
between offers.

Usage, as root: /usr/bin/python3 test_across_releases.py SOURCE_DIR BUDGET
(seconds). Exits 77 (skipped) where test_release.py does, or when
QUORVANE_TEST_RELEASES leaves out any release."""

import os
import re
import sys
import time

import dep8
import guard
import packages
import test_release
from booted import booted, offer
from guard import log

RELEASES = list(guard.SUITES)  # oldest first


def newer_than(release):
    return RELEASES[RELEASES.index(release) + 1:]


def refusing(older):
    """The releases whose packages `older` must refuse: all newer ones, if it is stable."""
    return [] if older in guard.IN_DEVELOPMENT else newer_than(older)


def purge(container):
    status, words = container.run("dpkg", "--purge", "quorvane")
    if status != 0:
        raise AssertionError(f"dpkg --purge quorvane failed ({status}): {words}")


def refused(container, built, newer, older):
    deb = built[newer].deb
    status, words, state = offer(container, deb)
    log(f"{newer}'s {os.path.basename(deb)} offered to a booted {older}: dpkg -i exit status {status}, "
        f"package state {state!r}; dpkg said:\n{words.rstrip()}")
    unmet = re.findall(r"^ quorvane depends on (.*); however:$", words, re.MULTILINE)
    if status == 0 or state == "ii" or not unmet:
        raise AssertionError(f"dpkg did not refuse {newer}'s package on {older} for its Depends")
    log(f"refused for {len(unmet)} of its Depends ({', '.join(unmet)}), left unconfigured ({state})")
    purge(container)


def installed_and_tested(container, built, older, newer, figures):
    log(f"{older}'s package on {newer}:")
    dep8.run(newer, container, built[older].deb, figures, "smoke", "as-root")
    purge(container)


def cross(scratch, source_dir):
    began = time.monotonic()
    figures = {release: [] for release in RELEASES}
    sources = packages.Sources(source_dir, scratch)
    built = {release: packages.package(release, sources, scratch, figures[release]) for release in RELEASES}
    for release in RELEASES:
        older = RELEASES[:RELEASES.index(release)]
        newer = refusing(release)
        if not older and not newer:
            continue
        with test_release.boot_root(release, built[release], sources, figures[release]) as root:
            with booted(release, root, [built[other].deb for other in older + newer], scratch,
                        figures[release]) as container:
                for other in newer:
                    refused(container, built, other, release)
                for other in older:
                    installed_and_tested(container, built, other, release, figures[release])
    log("across figures: " + "; ".join(f"{release}: {', '.join(figures[release])}" for release in RELEASES)
        + f"; total {time.monotonic() - began:.1f} s")
    return 0


def main(source_dir, budget):
    left_out = [release for release in RELEASES if release not in guard.chosen_releases()]
    if left_out:
        log(f"SKIPPED: QUORVANE_TEST_RELEASES leaves {' and '.join(left_out)} out")
        return guard.SKIP
    return guard.main(cross, source_dir, budget=int(budget))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
