"""The Debian packages of this tree, built in a root of a given release with
tools/build-package, then checked there: one pipeline (Build, build_in_root)
for every kind of build. The native build (NATIVE) runs the project's test
suite there (no nocheck), then tests/packaging/check-lintian; cross.py's
cross-build adds blhc. Every step that fails is said the same way.

The result is kept beside the build root, in packages/KEY, where KEY is a
digest of the files the build uses: the same sources built in the same root
(same release, same build dependencies) again would be the same build and
the same test run, so a run finds them there and says when they were made."""

import glob
import hashlib
import json
import os
import re
import shlex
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


class Build:
    """One kind of package build in a root, and the checks run there on what
    it made. `what` names it in every line it prints ("package", "arm64
    package"); `root(release, control_path, figures)` gives its root, as
    roots.build_root does; `options` are tools/build-package's; `arch` is
    the architecture its packages are for (None: the building machine's);
    each of `checks`, (name, argv(directory, changes)) given the directory
    of the packages inside the root and the name of their .changes, is run
    there after the build and must exit 0."""

    def __init__(self, what, root, options=(), arch=None, checks=()):
        self.what, self.root, self.options, self.arch, self.checks = what, root, options, arch, checks
        self.label = what.replace(" ", "-")


# The release's lintian on every package a build makes, with this tree's rules.
LINTIAN = ("lintian", lambda directory, changes: [f"{SOURCES}/tests/packaging/check-lintian", f"{directory}/{changes}"])
NATIVE = Build("package", roots.build_root, checks=[LINTIAN])


def build_in_root(build, release, root, sources, scratch):
    """Builds and checks in `root`; returns the directory of what was made,
    with facts.json. Each step (the build, then each check) that fails
    raises, said the same way: the release, the step, its exit status and
    its output, or nspawn's if the command never started."""
    out = os.path.join(scratch, f"out-{build.label}-{release}")
    os.mkdir(out)
    ccache = os.path.join(roots.CACHE, release, "ccache")
    os.makedirs(ccache, exist_ok=True)
    # The builds of a release share its ccache, which the builder must be
    # able to write all of; the sources too, copied under the umask of
    # whoever runs the tests (077, say), the builder could not read otherwise.
    for directory in (sources, out, ccache):
        give_to_builder(directory)
    binds = [(sources, SOURCES, False), (out, OUT, True), (ccache, CCACHE, True)]
    package = os.path.join(out, "package")
    arch = build.arch or subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                        check=True).stdout.strip()
    steps = []

    def run(name, argv, more=lambda: ""):
        """Runs step `name`, argv, in the root; records what it said and the seconds it took."""
        started = time.monotonic()
        nspawn_log = os.path.join(scratch, f"nspawn-{build.label}-{name}-{release}.log")
        status = container.run_in_root(root, argv, binds, f"{OUT}/{name}.log", nspawn_log)
        took = time.monotonic() - started
        try:
            with open(os.path.join(out, f"{name}.log"), errors="replace") as f:
                said = f.read()
        except FileNotFoundError:
            with open(nspawn_log, errors="replace") as f:
                said = f"(the command did not start; systemd-nspawn said:)\n{f.read()}"
        if status != 0:
            raise AssertionError(f"{release}: {name} of the {build.what} failed ({status}) in {root}:\n"
                                 f"$ {shlex.join(argv)}\n{said}{more()}")
        steps.append((name, took, f"$ {shlex.join(argv)}\n{said.strip() or '(it said nothing)'}"))

    run("build", [*AS_BUILDER, *BUILD_ENV, f"{SOURCES}/tools/build-package", *build.options, f"{OUT}/package"],
        lambda: failed_tests_output(os.path.join(package, "build.log")))
    changes = os.path.basename(glob.glob(os.path.join(package, f"*_{arch}.changes"))[0])
    for name, argv in build.checks:
        run(name, argv(f"{OUT}/package", changes))
    deb = glob.glob(os.path.join(package, f"quorvane_*_{arch}.deb"))[0]
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Architecture", "Depends"], capture_output=True, text=True,
                            check=True).stdout
    fields = dict(line.split(": ", 1) for line in fields.splitlines())
    if fields["Architecture"] != arch:
        raise AssertionError(f"{release}: {os.path.basename(deb)} is for {fields['Architecture']}, not {arch}")
    with open(os.path.join(package, "build.log"), errors="replace") as f:
        tests = [line.strip() for line in f if re.search(r"tests passed|Total Test time|\*\*\*Skipped", line)]
    facts = {"made": time.strftime("%Y-%m-%d %H:%M:%S %Z"), "steps": steps, "tests": tests,
             "depends": fields["Depends"]}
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


def package(release, sources, scratch, figures, build=NATIVE):
    """The packages of `sources` for `release`, made by `build` now or
    found; prints what it did and adds its figures to `figures`."""
    with build.root(release, sources.control, figures) as root:
        shelf = os.path.join(os.path.dirname(root), "packages")
        found = os.path.join(shelf, sources.key)
        made = not os.path.exists(found)
        if made:
            keep(build_in_root(build, release, root, sources.dir, scratch), shelf, sources.key)
        else:
            os.utime(os.path.join(found, "used"))
        mine = os.path.join(scratch, f"{build.label}-{release}")
        shutil.copytree(found, mine)
    built = Package(mine)
    facts = built.facts
    how = "built" if made else f"cached: built {facts['made']}, from the same sources in the same root,"
    figures.append(f"{build.what} {'built' if made else 'cached'}: "
                   + ", ".join(f"{name} {took:.1f} s" for name, took, _ in facts["steps"]))
    (_, took, _), *checks = facts["steps"]
    tests = f", its test suite: {'; '.join(facts['tests'])}" if facts["tests"] else ", no tests run"
    log(f"{release}: {build.what} {how} in {took:.1f} s{tests}")
    for name, took, said in checks:
        log(f"{release}: {name} on the {build.what} ({took:.1f} s):\n{said}")
    log(f"{release}: {os.path.basename(built.deb)} Depends: {built.depends}")
    return built
