"""Debian's piuparts on the package built for one Debian release.

piuparts copies a minimal root of RELEASE (made with mmdebstrap and cached
like the other roots, roots.py) and tests the package built for RELEASE
(packages.py, found in the cache after the test system_RELEASE) there:
it installs it with its Depends from the archive, removes it, installs it
again over its left configuration, purges it, and fails if anything is left
behind or changed; then it installs the version apt knows of and upgrades
that to the package. Apt knows of it through a local repository made with
dpkg-scanpackages beside the package: the previous version is, today, the
same one. The mirror is that of the root's own apt sources, as mmdebstrap
wrote them, kept by piuparts (--keep-sources-list).

Usage, as root: /usr/bin/python3 test_piuparts.py RELEASE SOURCE_DIR BUDGET
(seconds). Exits 77 (skipped) where the other system tests do (not root, a
chroot, no namespaces) or when QUORVANE_TEST_RELEASES leaves RELEASE out."""

import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse

import guard
import packages
import requirements
import roots
from guard import log, on_parent_death

TOOLS = {"piuparts": "piuparts", "dpkg-scanpackages": "dpkg-dev"}

# What piuparts' chroot is copied from: what debootstrap's minbase variant
# holds, as piuparts makes it itself, with eatmydata, which piuparts then
# runs dpkg and apt under. The package lists are kept, so that apt-get
# update there fetches only what changed in the archive since.
BASE_PACKAGES = ["eatmydata"]
BASE_OPTIONS = ["--variant=minbase", "--skip=cleanup/apt/lists"]

# The local repository's entry in the chroot's sources. piuparts writes
# the entries of --extra-repo only into sources it writes itself; as the
# root's own are kept, a script piuparts runs once the chroot is unpacked
# adds it. piuparts bind-mounts the repository at its own path.
REPOSITORY_ENTRY = "etc/apt/sources.list.d/quorvane-local.list"

# Files piuparts reports wrongly, per release: (path, why it is not the package's doing).
DEBCONF_TEMPLATES = (
    "/var/cache/debconf/tmp.ci/",
    "from trixie on, dpkg-preconfigure, which apt runs before it installs anything, extracts the debconf "
    "templates there and keeps the directory; bookworm's did nothing without apt-utils, so bookworm's "
    "piuparts reports the directory as not owned by any package")
FALSE_ALARMS = {"debian13": [DEBCONF_TEMPLATES], "debian14": [DEBCONF_TEMPLATES], "sid": [DEBCONF_TEMPLATES]}

# Not needed here: a second distribution to upgrade to (none is given),
# and piuparts' minimizing of the chroot (a minbase root is minimal).
OPTIONS = ["--keep-sources-list", "--install-remove-install", "--skip-minimize", "--log-level=info"]

# What piuparts says when each test ran and passed. Without the second, it
# passes having found no version to upgrade from ("Can't test upgrade").
VERDICTS = ["PASS: Installation and purging test.", "PASS: Installation, upgrade and purging tests."]
LAST_LINES = 4


def base_root(release, figures):
    def make(target, log_path):
        roots.mmdebstrap(release, target, log_path, *BASE_OPTIONS, "--include=" + ",".join(BASE_PACKAGES))
    recipe = "\n".join([*BASE_OPTIONS, *BASE_PACKAGES])
    return roots.used(roots.Root(release, "piuparts", recipe, make), figures)


def local_repository(deb, scratch):
    """A flat apt repository in scratch/repository holding `deb`; returns
    its directory and the package's path in it."""
    directory = os.path.join(scratch, "repository")
    os.mkdir(directory)
    shutil.copy2(deb, directory)
    scanned = subprocess.run(["dpkg-scanpackages", "--multiversion", "."], cwd=directory,
                             capture_output=True, text=True)
    if scanned.returncode != 0:
        raise AssertionError(f"dpkg-scanpackages failed ({scanned.returncode}):\n{scanned.stderr}")
    with open(os.path.join(directory, "Packages"), "w") as f:
        f.write(scanned.stdout)
    return directory, os.path.join(directory, os.path.basename(deb))


def repository_script(repository, scratch):
    """piuparts' scripts directory, with the script that adds the repository to the chroot's sources."""
    scripts = os.path.join(scratch, "piuparts-scripts")
    os.mkdir(scripts)
    entry = f"deb [trusted=yes] file://{urllib.parse.quote(repository)} ./"
    script = os.path.join(scripts, "post_chroot_unpack_quorvane_repository")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nset -e\necho '{entry}' >/{REPOSITORY_ENTRY}\n")
    os.chmod(script, 0o755)
    return scripts


def ignores(release):
    for path, why in FALSE_ALARMS.get(release, []):
        log(f"{release}: piuparts is told to ignore {path}: {why}")
        yield f"--ignore={path}"


def piuparts(release, base, deb, repository, scripts, scratch):
    """Runs piuparts; returns its exit status and its output. In a mount
    namespace of its own, so that its chroot's mounts vanish with it even
    if it is killed. The chroot is made in memory, on a tmpfs mounted
    there: what piuparts unpacks, checks and removes is some 500 MB of
    small files, which need not reach the disk."""
    chroots = os.path.join(scratch, "chroots")
    os.mkdir(chroots)
    argv = ["unshare", "--mount", "--propagation", "private",
            "sh", "-c", 'mount -t tmpfs -o mode=0755 quorvane-piuparts "$0" && exec "$@"', chroots,
            "piuparts", f"--distribution={guard.SUITES[release]}", f"--existing-chroot={base}",
            f"--tmpdir={chroots}", f"--bindmount={repository}", f"--scriptsdir={scripts}",
            *OPTIONS, *ignores(release), deb]
    with open(os.path.join(scratch, f"piuparts-{release}.log"), "w+", errors="replace") as out:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              preexec_fn=on_parent_death(signal.SIGKILL), start_new_session=True)
        out.seek(0)
        return done.returncode, out.read()


def judge(release, status, said):
    """Raises unless piuparts passed every test it was asked for; prints its last lines."""
    lines = said.rstrip().splitlines()
    if status != 0:
        raise AssertionError(f"{release}: piuparts failed ({status}); its output:\n" + "\n".join(lines[-150:]))
    missing = [verdict for verdict in VERDICTS if not any(line.endswith(f"INFO: {verdict}") for line in lines)]
    if missing:
        raise AssertionError(f"{release}: piuparts passed without saying {', '.join(missing)}; its output:\n{said}")
    log(f"{release}: piuparts' last lines:\n" + "\n".join(lines[-LAST_LINES:]))


def prove(release, deb, scratch, figures):
    """Runs piuparts on `deb` and judges what it said."""
    repository, deb = local_repository(deb, scratch)
    scripts = repository_script(repository, scratch)
    with base_root(release, figures) as base:
        started = time.monotonic()
        status, said = piuparts(release, base, deb, repository, scripts, scratch)
        figures.append(f"piuparts {time.monotonic() - started:.1f} s")
    judge(release, status, said)


def check(scratch, release, source_dir):
    began = time.monotonic()
    figures = []
    requirements.require_tools(TOOLS)
    built = packages.package(release, packages.Sources(source_dir, scratch), scratch, figures)
    prove(release, built.deb, scratch, figures)
    log(f"{release} piuparts figures: {'; '.join(figures)}; total {time.monotonic() - began:.1f} s")
    return 0


def main(release, source_dir, budget):
    return guard.main_for_release(check, release, source_dir, budget)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
