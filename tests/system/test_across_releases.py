"""Each release's package offered to the other release.

The package built on Debian 13 needs libraries Debian 12 does not have (or
not new enough): offered to a booted Debian 12 with dpkg -i, dpkg must
refuse it for its Depends and leave it unconfigured, not installed. The
package built on Debian 12 must install on Debian 13 (whose libraries
provide what it depends on) and work: autopkgtest runs its DEP-8 tests smoke
and as-root there (dep8.py), against the real systemd and Apache.

The packages and roots are those test_release.py makes for each release
(found in the cache after the tests system_debian12 and system_debian13).

Usage, as root: /usr/bin/python3 test_across_releases.py SOURCE_DIR BUDGET
(seconds). Exits 77 (skipped) where test_release.py does, or when
QUORVANE_TEST_RELEASES leaves out either release."""

import os
import re
import sys
import time

import dep8
import guard
import packages
import roots
from booted import booted, offer
from guard import log

OLDER, NEWER = "debian12", "debian13"


def refused(container, deb, older):
    status, words, state = offer(container, deb)
    log(f"{NEWER}'s {os.path.basename(deb)} offered to a booted {older}: dpkg -i exit status {status}, "
        f"package state {state!r}; dpkg said:\n{words.rstrip()}")
    unmet = re.findall(r"^ quorvane depends on (.*); however:$", words, re.MULTILINE)
    if status == 0 or state == "ii" or not unmet:
        raise AssertionError(f"dpkg did not refuse {NEWER}'s package on {older} for its Depends")
    log(f"refused for {len(unmet)} of its Depends ({', '.join(unmet)}), left unconfigured ({state})")


def cross(scratch, source_dir):
    began = time.monotonic()
    figures = {OLDER: [], NEWER: []}
    sources = packages.Sources(source_dir, scratch)
    built = {release: packages.package(release, sources, scratch, figures[release]) for release in (OLDER, NEWER)}
    tested = dep8.test_dependencies(sources.dir)  # as in the roots test_release.py boots
    with roots.boot_root(OLDER, built[OLDER].names_depended_on() + tested, figures[OLDER]) as root:
        with booted(OLDER, root, built[NEWER].deb, scratch, figures[OLDER]) as container:
            refused(container, built[NEWER].deb, OLDER)
    with roots.boot_root(NEWER, built[NEWER].names_depended_on() + tested, figures[NEWER]) as root:
        with booted(NEWER, root, built[OLDER].deb, scratch, figures[NEWER]) as container:
            dep8.run(NEWER, container, built[OLDER].deb, figures[NEWER], "smoke", "as-root")
    log(f"across figures: {OLDER} (offered {NEWER}'s package): {'; '.join(figures[OLDER])}; "
        f"{NEWER} (running {OLDER}'s package): {'; '.join(figures[NEWER])}; total {time.monotonic() - began:.1f} s")
    return 0


def main(source_dir, budget):
    left_out = [release for release in (OLDER, NEWER) if release not in guard.chosen_releases()]
    if left_out:
        log(f"SKIPPED: QUORVANE_TEST_RELEASES leaves {' and '.join(left_out)} out")
        return guard.SKIP
    return guard.main(cross, source_dir, budget=int(budget))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
