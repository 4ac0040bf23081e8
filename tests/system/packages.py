"""The Debian packages of this tree, built in a root of a given release with
tools/build-package, which runs the project's test suite there (no
nocheck), then checked there with tests/packaging/check-lintian.

The result is kept beside the build root, in packages/KEY, where KEY is a
digest of the files the build uses: the same sources built in the same root
(same release, same build dependencies) again would be the same build and
the same test run, so a run finds them there and says when they were made."""

import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import time

import container
import roots
from guard import log, owner_alive

# Where the build root sees the tree's files and writes the packages, and
# where its ccache keeps the compiler's results (one directory per release,
# beside the roots, kept from run to run).
SOURCES = "/srv/quorvane-src"
OUT = "/srv/quorvane-out"
CCACHE = "/srv/ccache"
BUILD_ENV = ["env", "CMAKE_CXX_COMPILER_LAUNCHER=ccache", f"CCACHE_DIR={CCACHE}"]
# The package is built, and its test suite run, the way Debian's build
# daemons do it and a developer runs make test: as an ordinary user, whose
# home does not exist, on a system where root has made the X socket
# directory (as systemd-tmpfiles does at boot), which no user could make.
BUILDER = "nobody"
BUILDER_UID = 65534  # nobody and nogroup in every Debian root (base-passwd)
AS_BUILDER = ["sh", "-c", 'install -d -m 1777 /tmp/.X11-unix && exec "$@"', "as-builder",
              "setpriv", f"--reuid={BUILDER}", "--regid=nogroup", "--clear-groups", "--",
              "env", "HOME=/nonexistent", f"USER={BUILDER}", f"LOGNAME={BUILDER}"]
KEEP = 4  # packages kept per build root: the last used
BUILT = ("*.deb", "*.changes", "*.dsc", "*.tar.*", "*.buildinfo", "build.log")


class Package:
    """The packages built for a release: the binary package's path, its
    Depends, and the facts of the build (times, test and lintian reports)."""

    def __init__(self, directory):
        self.deb = glob.glob(os.path.join(directory, "quorvane_*.deb"))[0]
        with open(os.path.join(directory, "facts.json")) as f:
            self.facts = json.load(f)
        self.depends = self.facts["depends"]

    def names_depended_on(self):
        """The packages Depends names: the first of each set of alternatives, without versions."""
        return [item.split("|")[0].split("(")[0].split(":")[0].strip()
                for item in self.depends.split(",") if item.strip()]


class Sources:
    """The files tools/build-package builds from, copied from `source_dir`
    into scratch/sources; key is a digest of their names, kinds and contents."""

    def __init__(self, source_dir, scratch):
        self.dir = os.path.join(scratch, "sources")
        os.mkdir(self.dir)
        self.key = copy_sources(source_dir, self.dir)
        self.control = os.path.join(self.dir, "debian", "control")


def copy_sources(source_dir, into):
    listed = subprocess.run([os.path.join(source_dir, "tools", "build-package"), "--list-sources"],
                                      capture_output=True, check=True).stdout.decode()
    digest = hashlib.sha256()
    for name in sorted({name.removeprefix("./") for name in listed.split("\0") if name}):
        source, target = os.path.join(source_dir, name), os.path.join(into, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
            content = b"link " + os.readlink(source).encode()
        else:
            shutil.copy2(source, target)
            with open(source, "rb") as f:
                content = f.read()
            content = (b"exec " if os.access(source, os.X_OK) else b"file ") + content
        digest.update(f"{len(name)}:{name}:{len(content)}:".encode() + content)
    return digest.hexdigest()[:16]


def failed_tests_output(build_log):
    """The whole output of each test that failed in the package build.
    dh_auto_test runs ctest verbose and in parallel, so the tests' lines
    are interleaved, each prefixed with its test's number; the tail that
    build-package shows seldom holds the failing one's."""
    try:
        with open(build_log, errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return ""
    failed = []
    if "The following tests FAILED:" in lines:
        for line in lines[lines.index("The following tests FAILED:") + 1:]:
            found = re.match(r"\s+(\d+) - (\S+) \(", line)
            if not found:
                break
            failed.append(found.groups())
    return "".join(f"\n--- the whole output of {name}:\n"
                   + "\n".join(line for line in lines if line.startswith(f"{number}: "))
                   for number, name in failed)


def give_to_builder(directory):
    """Makes `directory` and all below it the builder's, for the build to write."""
    for path, _, files in os.walk(directory):
        for name in [path, *(os.path.join(path, name) for name in files)]:
            os.lchown(name, BUILDER_UID, BUILDER_UID)


def build_in_root(release, root, sources, scratch):
    """Builds and checks in `root`; returns the directory of what was made, with facts.json."""
    out = os.path.join(scratch, f"out-{release}")
    os.mkdir(out)
    ccache = os.path.join(roots.CACHE, release, "ccache")
    os.makedirs(ccache, exist_ok=True)
    # The sources too: copied under the umask of whoever runs the tests
    # (077, say), the builder could not read them otherwise.
    for directory in (sources, out, ccache):
        give_to_builder(directory)
    binds = [(sources, SOURCES, False), (out, OUT, True), (ccache, CCACHE, True)]

    def run(name, *argv):
        """Runs argv in the root; returns (exit status, its output, seconds it took)."""
        started = time.monotonic()
        status = container.run_in_root(root, argv, binds, f"{OUT}/{name}.log",
                                       os.path.join(scratch, f"nspawn-{name}-{release}.log"))
        try:
            with open(os.path.join(out, f"{name}.log"), errors="replace") as f:
                said = f.read()
        except FileNotFoundError:
            with open(os.path.join(scratch, f"nspawn-{name}-{release}.log"), errors="replace") as f:
                said = f"(the command did not start; systemd-nspawn said:)\n{f.read()}"
        return status, said, time.monotonic() - started

    status, said, built_in = run("build", *AS_BUILDER, *BUILD_ENV, f"{SOURCES}/tools/build-package", f"{OUT}/package")
    package = os.path.join(out, "package")
    if status != 0:
        raise AssertionError(f"{release}: the package build in the build root failed ({status}):\n{said}"
                             f"{failed_tests_output(os.path.join(package, 'build.log'))}")
    with open(os.path.join(package, "build.log"), errors="replace") as f:
        tests = [line.strip() for line in f if re.search(r"tests passed|Total Test time|\*\*\*Skipped", line)]
    changes = os.path.basename(glob.glob(os.path.join(package, "*.changes"))[0])
    status, lintian, lintian_in = run("lintian", f"{SOURCES}/tests/packaging/check-lintian", f"{OUT}/package/{changes}")
    if status != 0:
        raise AssertionError(f"{release}: lintian ({status}):\n{lintian}")
    deb = glob.glob(os.path.join(package, "quorvane_*.deb"))[0]
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                             check=True).stdout.strip()
    facts = {"made": time.strftime("%Y-%m-%d %H:%M:%S %Z"), "built_in": built_in, "tests": tests,
             "lintian_in": lintian_in, "lintian": lintian.strip(), "depends": depends}
    with open(os.path.join(package, "facts.json"), "w") as f:
        json.dump(facts, f, indent=1)
    return package


def keep(built, shelf, key):
    """Moves what was built to shelf/key (unless a parallel run was first) and prunes the shelf."""
    for stale in glob.glob(os.path.join(shelf, "making-*")):
        if not owner_alive(stale):  # left by a run that was killed
            shutil.rmtree(stale, ignore_errors=True)
    making = os.path.join(shelf, f"making-{os.getpid()}")
    shutil.rmtree(making, ignore_errors=True)
    os.makedirs(making)
    for pattern in BUILT + ("facts.json",):
        for path in glob.glob(os.path.join(built, pattern)):
            shutil.copy2(path, making)
    open(os.path.join(making, "used"), "w").close()
    try:
        os.rename(making, os.path.join(shelf, key))
    except OSError:
        shutil.rmtree(making)
    kept = [path for path in glob.glob(os.path.join(shelf, "*")) if not os.path.basename(path).startswith("making-")]
    kept.sort(key=roots.last_used, reverse=True)
    for path in kept[KEEP:]:
        shutil.rmtree(path, ignore_errors=True)


def package(release, sources, scratch, figures):
    """The packages of `sources` for `release`, built now or found; prints
    what it did and adds its figures to `figures`."""
    with roots.build_root(release, sources.control, figures) as root:
        shelf = os.path.join(os.path.dirname(root), "packages")
        found = os.path.join(shelf, sources.key)
        made = not os.path.exists(found)
        if made:
            keep(build_in_root(release, root, sources.dir, scratch), shelf, sources.key)
        else:
            os.utime(os.path.join(found, "used"))
        mine = os.path.join(scratch, f"package-{release}")
        shutil.copytree(found, mine)
    built = Package(mine)
    facts = built.facts
    how = "built" if made else f"cached: built {facts['made']}, from the same sources in the same build root,"
    figures.append(f"package {'built' if made else 'cached'}: build and tests inside {facts['built_in']:.1f} s, "
                   f"lintian {facts['lintian_in']:.1f} s")
    log(f"{release}: package {how} with the test suite in {facts['built_in']:.1f} s: {'; '.join(facts['tests'])}")
    log(f"{release}: lintian ({facts['lintian_in']:.1f} s):\n{facts['lintian']}")
    log(f"{release}: {os.path.basename(built.deb)} Depends: {built.depends}")
    return built
