"""Debian roots made with mmdebstrap and cached outside the build tree, in
QUORVANE_TEST_CACHE (default /var/cache/quorvane-tests), one directory per
release:

  debian13/build.lock, debian13/boot.lock        one lock per kind of root
  debian13/build-KEY/root                        a complete root ...
  debian13/build-KEY/complete                    ... and what it was made of
  debian13/build-KEY/used                        touched at every use
  debian13/making-build-PID/                     a root being made
  debian13/debs/                                 the packages apt fetched
  debian13/lists/                                and the archive's indexes

KEY is a digest of everything the root is made of (its recipe), so a root
is made again when that changes. A new root holds each file once with the
complete roots of its release: before it is complete, every file of it
larger than a block that is the same as the file at its path in one of
them (the same content, mode, owner, extended attributes and time, as dpkg
unpacks the same file of the same package; the content as dpkg's records
give it, or else as read) is made a hard link to that one
(link_to_others). Only the new root is written so: no root is ever written
once complete, since every run sees it through an overlay (container.py,
test_arm64.py) or copies it (piuparts), so a file shared by several roots
is never changed in any. A root is made under a directory of its own and
renamed when complete: a half-made one is never used. Under the
kind's lock, held exclusively, stale roots of that release and kind only
are removed: half-made ones of runs that died, and all but the two last
used (two branches with other build dependencies keep theirs). A root is
also made again a week after it was made, with the archive's updates.
While a root is used its lock is held shared, so that none is removed
under a running test.

The packages that apt fetches for a root are kept in RELEASE/debs and
handed to the next root of that release that needs them, of any kind
(archive_hooks), so that a package is fetched once in a run; so are the
archive's indexes, in RELEASE/lists, which apt then brings up to date. Once the
release has a complete root of every kind its tests make (KINDS), no root
needs them: they are removed (forget_fetched), and a root made again
later fetches its own. Where some kinds are never made (a run of some of
the tests only), they are removed two weeks after they were fetched."""

import contextlib
import fcntl
import glob
import hashlib
import os
import queue
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import threading
import time

import processes
from guard import IN_DEVELOPMENT, SUITES, UPLOAD_CHECKS_ONLY, log, on_parent_death, owner_alive, uninterrupted

CACHE = os.environ.get("QUORVANE_TEST_CACHE", "/var/cache/quorvane-tests")
MAX_AGE = 7 * 24 * 3600
KEEP = 2
# mmdebstrap's options for every root: dpkg does not sync every file it
# unpacks (the finished root is synced once), and man-db does not index
# manual pages nobody reads here: both are a large part of the time making a
# root takes otherwise.
MMDEBSTRAP = ["mmdebstrap", "--dpkgopt=force-unsafe-io",
              "--essential-hook=echo 'man-db man-db/auto-update boolean false' | chroot \"$1\" debconf-set-selections"]


def options_for(release):
    """mmdebstrap's options for every root of `release`."""
    if release in IN_DEVELOPMENT:
        return [*MMDEBSTRAP, '--aptopt=Acquire::Check-Valid-Until "false"']
    return MMDEBSTRAP


def last_used(path):
    try:
        return os.path.getmtime(os.path.join(path, "used"))
    except FileNotFoundError:
        return 0.0


class Root:
    """A complete root of `release` and `kind` for `recipe` (text naming all
    it is made of), made by make(path, log) when missing. As a context
    manager: the path of its root directory, kept from removal in the block.
    made_in is the seconds it took to make it now, None if it was cached."""

    def __init__(self, release, kind, recipe, make):
        self.release, self.kind, self.make = release, kind, make
        self.recipe = "\n".join([SUITES[release], *options_for(release), recipe])
        self.shelf = os.path.join(CACHE, release)
        self.dir = os.path.join(self.shelf, f"{kind}-{hashlib.sha256(self.recipe.encode()).hexdigest()[:16]}")
        self.path = os.path.join(self.dir, "root")
        self.made_in = None
        self.linked = None
        self.lock = None

    def __enter__(self):
        os.makedirs(self.shelf, exist_ok=True)
        self.lock = open(os.path.join(self.shelf, f"{self.kind}.lock"), "w")
        try:
            self._hold()
            os.utime(os.path.join(self.dir, "used"))
        except BaseException:
            self.lock.close()
            raise
        return self.path

    def _hold(self):
        """Holds the lock shared over a fresh root, made first if need be.
        Shared and exclusive are taken in turn, and the root is looked for
        again once shared: another run may have removed it in between."""
        while True:
            fcntl.flock(self.lock, fcntl.LOCK_SH)
            if self._fresh():
                return
            fcntl.flock(self.lock, fcntl.LOCK_UN)
            fcntl.flock(self.lock, fcntl.LOCK_EX)
            if not self._fresh():
                self._remove_stale()
                self.made_in = self._make()
            fcntl.flock(self.lock, fcntl.LOCK_UN)

    def __exit__(self, *exc):
        self.lock.close()
        return False

    def _fresh(self):
        complete = os.path.join(self.dir, "complete")
        return os.path.exists(complete) and time.time() - os.path.getmtime(complete) < MAX_AGE

    def describe(self):
        if self.made_in is None:
            return f"{self.kind} root cached"
        saved, took = self.linked
        return (f"{self.kind} root made in {self.made_in:.1f} s, of which {took:.1f} s to share "
                f"{saved / 2**20:.0f} MiB with the release's other roots")

    def _remove_stale(self):
        """Under the exclusive lock, before this root is made (again)."""
        for path in glob.glob(os.path.join(self.shelf, f"making-{self.kind}-*")):
            if not owner_alive(path):
                shutil.rmtree(path)
        others = [path for path in glob.glob(os.path.join(self.shelf, f"{self.kind}-*")) if path != self.dir]
        others.sort(key=last_used, reverse=True)
        for path in others[KEEP - 1:] + [self.dir]:
            shutil.rmtree(path, ignore_errors=True)

    def _make(self):
        started = time.monotonic()
        making = os.path.join(self.shelf, f"making-{self.kind}-{os.getpid()}")
        shutil.rmtree(making, ignore_errors=True)
        os.mkdir(making)
        try:
            self.make(os.path.join(making, "root"), os.path.join(making, "mmdebstrap.log"))
            linking = time.monotonic()
            self.linked = (link_to_others(os.path.join(making, "root"), complete_roots(self.release)),
                           time.monotonic() - linking)
            with open(os.path.join(making, "complete"), "w") as f:
                f.write(self.recipe + "\n")
            open(os.path.join(making, "used"), "w").close()
            # On disk before it gets its final name; this also keeps the
            # write-back of the new root from slowing down its first use.
            os.sync()
            os.rename(making, self.dir)
            forget_fetched(self.release)
        except BaseException:
            with uninterrupted():
                processes.stop_everything_below_us()  # apt and dpkg, if mmdebstrap was cut short
                shutil.rmtree(making, ignore_errors=True)
            raise
        return time.monotonic() - started


# The kinds of root the tests make of a release: the build and boot roots
# (test_release.py), the cross and arm64 roots (cross.py, test_arm64.py),
# piuparts' (test_piuparts.py). Releases whose uploads alone are checked
# have no arm64 root: their package is not installed there.
KINDS = ("build", "boot", "cross", "arm64", "piuparts")


def kinds_of(release):
    return [kind for kind in KINDS if not (kind == "arm64" and release in UPLOAD_CHECKS_ONLY)]


def forget_fetched(release):
    """Removes the packages kept in RELEASE/debs, and the archive's indexes
    in RELEASE/lists, once the release has a complete root of every kind:
    they are kept so that a package is fetched once for all of them; held
    on to after, they would take a fifth of the cache only to spare the
    roots made again a week later their fetching.
    Under the shelf's lock, which archive_hooks' hooks take too: a root
    being made holds links of its own to the packages it took, and a root
    that fetches more afterwards brings this here again when complete."""
    made = {os.path.basename(os.path.dirname(path)).split("-")[0] for path in complete_roots(release)}
    if not set(kinds_of(release)) <= made:
        return
    shelf = os.path.join(CACHE, release, "debs")
    with open(shelf + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for path in glob.glob(os.path.join(shelf, "*.deb")) + glob.glob(os.path.join(CACHE, release, "lists", "*")):
            os.remove(path)


def complete_roots(release):
    """The root directories of the complete roots of `release` now."""
    return [os.path.join(os.path.dirname(path), "root")
            for path in sorted(glob.glob(os.path.join(CACHE, release, "*-*", "complete")))]


def sameness(path, st):
    """What must be equal besides the content for two files to be one."""
    names = sorted(os.listxattr(path, follow_symlinks=False))
    return (st.st_size, st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns,
            tuple((name, os.getxattr(path, name, follow_symlinks=False)) for name in names))


def same_content(one, other):
    """Whether the two files hold the same bytes, read now (filecmp would
    answer from what it read of files of the same size and time before)."""
    with open(one, "rb") as a, open(other, "rb") as b:
        while True:
            chunk = a.read(1 << 20)
            if chunk != b.read(1 << 20):
                return False
            if not chunk:
                return True


def recorded_digests(root):
    """{path in `root`: the set of MD5 digests dpkg's records give the file
    there}, from the md5sums every package's files leave in dpkg's
    database. A path dpkg records below a top-level link of merged /usr
    (lib, bin, ...) is given as it is found, below usr."""
    merged = {name: f"usr/{name}" for name in os.listdir(root)
              if os.path.islink(os.path.join(root, name)) and os.readlink(os.path.join(root, name)) == f"usr/{name}"}
    digests = {}
    for listing in glob.glob(os.path.join(glob.escape(root), "var", "lib", "dpkg", "info", "*.md5sums")):
        try:
            with open(listing, "rb") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            continue  # a root removed meanwhile, under another kind's lock
        for line in lines:
            digest, _, path = os.fsdecode(line).partition("  ")
            top, slash, rest = path.partition("/")
            digests.setdefault(merged.get(top, top) + slash + rest, set()).add(digest)
    return digests


def twin_directories(others, relative, reached):
    """(root, directory) of the roots `others` that have a directory at the
    path `relative` (of a directory in the new root), reached without
    following a symbolic link: one would lead out of that root, or to
    another of its files. `reached` holds, per root, the relative
    directories found so far; as os.walk goes from the top down, a
    directory's parent was looked at before it."""
    parent = os.path.dirname(relative) or "."
    twins = []
    for other in others:
        if relative != "." and parent not in reached[other]:
            continue
        try:
            if relative != "." and not stat.S_ISDIR(os.lstat(os.path.join(other, relative)).st_mode):
                continue
        except FileNotFoundError:
            continue
        reached[other].add(relative)
        twins.append((other, os.path.join(other, relative)))
    return twins


def twin_files(path, st, twins):
    """(root, path) of the files of the name of `path` in the directories
    `twins` that are the same as it (`st` its status) but perhaps for their
    content: at most one per inode, none that is the file itself."""
    name, key = os.path.basename(path), None
    found = {(st.st_dev, st.st_ino): None}
    for other_root, twin in twins:
        other = os.path.join(twin, name)
        try:
            other_st = os.lstat(other)
            if (other_st.st_dev, other_st.st_ino) in found or not stat.S_ISREG(other_st.st_mode):
                continue
            key = key or sameness(path, st)
            if sameness(other, other_st) == key:
                found[(other_st.st_dev, other_st.st_ino)] = (other_root, other)
        except FileNotFoundError:
            continue  # a root removed meanwhile, under another kind's lock
    return [twin for twin in found.values() if twin]


@contextlib.contextmanager
def freed_later():
    """A function that takes a descriptor of a file whose last name was just
    replaced, and closes it in a thread of its own. The file system frees
    such a file when its last descriptor is closed, and that mostly waits
    on its journal: on the cache's disk, more than half the time sharing a
    large root took when each file was freed as it was replaced. The thread
    does that waiting while the root is shared, synced and used. It is
    handed at most half as many descriptors as the process may have open,
    waiting for it beyond that, so that the rest of the process never runs
    out of them. A descriptor the thread has not closed when the process
    ends is closed then."""
    held = queue.Queue(resource.getrlimit(resource.RLIMIT_NOFILE)[0] // 2)

    def close_all():
        while (fd := held.get()) is not None:
            # The descriptor is gone whatever close says; the thread must
            # go on taking them, or the sharing would wait for it forever.
            with contextlib.suppress(OSError):
                os.close(fd)
    threading.Thread(target=close_all, name="freeing replaced files", daemon=True).start()
    try:
        yield held.put
    finally:
        held.put(None)


def link_to_others(root, others):
    """Makes each regular file of `root` larger than one block of its file
    system that is the same as the file at its path in one of the roots
    `others` a hard link to that one, with every other name the file has in
    `root`. Sharing a file costs the same calls whatever its size, and one
    of a block or less spares at most that block: more than half of the
    files the roots have in common are that small, and they take less than
    a tenth of the space sharing spares, so they are left as they are. Only
    the file at the same path is looked at: the roots hold the same
    packages' files at the same places, and looking everywhere else cost
    far more (the status of every file of every root, and the bytes of many
    with the same size and time compared) than the few files it would add.

    Two files of the same size, mode, owner, attributes and time (to the
    nanosecond) hold the same bytes when dpkg's records of both roots give
    that path one digest, the same: each is then as dpkg unpacked it,
    since a file changed after that has the time of the change. Their
    bytes are not read then (reading the other roots' files from disk was
    most of the time this took). Other files, such as those made while a
    root is made, are compared byte for byte.

    Writes nothing but `root`, and there replaces a file by renaming the
    link over it, so that a reader sees the one file or the other; the
    files replaced are freed while the process goes on (freed_later).
    Returns the bytes shared."""
    others = [other for other in others if os.path.realpath(other) != os.path.realpath(root)]
    if not others:
        return 0  # the release's first root: nothing to walk it for
    block = os.statvfs(root).f_frsize
    digests = {top: recorded_digests(top) for top in [root, *others]}
    reached = {other: set() for other in others}
    files = {}  # inode: (status, [(path, its path in the roots, the twin directories of its directory)])
    for directory, _, names in os.walk(root):
        relative = os.path.relpath(directory, root)
        twins = twin_directories(others, relative, reached)
        for name in names:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode) and st.st_size > block:
                files.setdefault((st.st_dev, st.st_ino), (st, []))[1].append(
                    (path, os.path.normpath(os.path.join(relative, name)), twins))

    def same(path, relative, other_root, other):
        mine, theirs = digests[root].get(relative, ()), digests[other_root].get(relative, ())
        if len(mine) == 1 and len(theirs) == 1:
            return mine == theirs
        try:
            return same_content(other, path)
        except FileNotFoundError:
            return False  # its root was removed meanwhile

    shared = 0
    with freed_later() as free:
        for st, names in files.values():
            candidate = next((other for path, relative, twins in names
                              for other_root, other in twin_files(path, st, twins)
                              if same(path, relative, other_root, other)), None)
            if candidate is None:
                continue
            try:
                for path, _, _ in names:
                    link = f"{path}.sharing-{os.getpid()}"
                    os.link(candidate, link)
                    replaced = os.open(path, os.O_PATH | os.O_NOFOLLOW)
                    try:
                        os.rename(link, path)
                    finally:
                        free(replaced)
            except FileNotFoundError:
                continue  # its root was removed meanwhile
            shared += st.st_size
    return shared


PRIVATE_MOUNTS = ("unshare", "--mount", "--propagation", "private")


# Packages kept in RELEASE/debs that were fetched this many days ago or more are removed.
DEBS_KEPT_DAYS = 14


def archive_hooks(release):
    """mmdebstrap's options that hand a new root of `release` the packages
    earlier roots of the release fetched, and keep those it fetches: linked
    (not copied) into its apt cache before apt runs, and the new ones linked
    back once it is complete, under a lock, so that no root takes a package
    another is still adding. A package apt finds there with the size and
    digest the archive names is not fetched again; the rest is. mmdebstrap
    must then neither insist on an empty apt cache nor remove the essential
    packages it unpacked before the hook has kept them.

    The archive's indexes that apt-get update fetched for an earlier root
    are handed on the same way, linked too: apt never writes into an index
    it has, it replaces it by one it fetched, and asks the archive whether
    each changed since it was fetched. apt then fetches only what changed,
    and most often nothing but the signed Release file. mmdebstrap removes
    a root's indexes once it is made; piuparts' root keeps them, and may
    so share them with the shelf, as it may share its other files with the
    release's other roots: nothing writes into them."""
    shelf, lists = os.path.join(CACHE, release, "debs"), os.path.join(CACHE, release, "lists")
    os.makedirs(shelf, exist_ok=True)
    os.makedirs(lists, exist_ok=True)
    kept, lock, archives = shlex.quote(shelf), shlex.quote(shelf + ".lock"), '"$1/var/cache/apt/archives"'
    link_in = (f"mkdir -p {archives}/partial && flock {lock} "
               f"find {kept} -maxdepth 1 -name '*.deb' -exec cp --link --target-directory={archives} {{}} +")
    link_out = (f"flock {lock} sh -c 'find \"$1\" -maxdepth 1 -name \"*.deb\" -exec cp --link --no-clobber "
                f"--target-directory=\"$2\" {{}} + && find \"$2\" -maxdepth 1 -name \"*.deb\" "
                f"-mtime +{DEBS_KEPT_DAYS} -delete' keep {archives} {kept}")
    indexes = '"$1/var/lib/apt/lists"'
    lists_in = (f"mkdir -p {indexes}/partial && flock {lock} "
                f"find {shlex.quote(lists)} -maxdepth 1 -type f -exec cp --link --target-directory={indexes} {{}} +")
    lists_out = (f"flock {lock} find {indexes} -maxdepth 1 -type f ! -name lock "
                 f"-exec cp --link --force --target-directory={shlex.quote(lists)} {{}} +")
    return (["--skip=download/empty", "--skip=essential/unlink", f"--setup-hook={link_in}", f"--setup-hook={lists_in}"],
            [f"--customize-hook={lists_out}", f"--customize-hook={link_out}"])


def mmdebstrap(release, target, log_path, *options, enter=PRIVATE_MOUNTS):
    """Runs mmdebstrap for `release` into `target`, from the mirror it
    chooses itself for the suite, with the packages earlier roots of the
    release fetched (archive_hooks). Through `enter`, by default into a
    mount namespace of its own, so that the mounts it makes in the new root
    vanish with it even if it is killed; its temporary files go below the
    target's directory."""
    tmp = os.path.join(os.path.dirname(target), "tmp")
    os.mkdir(tmp)
    before, after = archive_hooks(release)
    argv = [*enter, *options_for(release), *before, *options, *after, SUITES[release], target]
    with open(log_path, "w+") as out:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              env=dict(os.environ, TMPDIR=tmp), preexec_fn=on_parent_death(signal.SIGKILL),
                              start_new_session=True)
        if done.returncode != 0:
            out.seek(0)
            raise AssertionError(f"mmdebstrap for {release} failed ({done.returncode}):\n{out.read()[-4000:]}")
    os.rmdir(tmp)


def build_dependencies(control_path):
    """The build relations of debian/control's source paragraph, comments
    and layout left out: what a build root holds follows them alone."""
    fields, current = {}, None
    with open(control_path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            if not line.strip():
                break  # the end of the source paragraph
            if line[0].isspace() and current:
                fields[current] += " " + line.strip()
            else:
                current, _, value = line.partition(":")
                fields[current] = value.strip()
    return "\n".join(f"{name}: {' '.join(value.split())}" for name, value in sorted(fields.items())
                     if name.startswith(("Build-Depends", "Build-Conflicts")))


@contextlib.contextmanager
def used(root, figures):
    """The root's path, in use; says whether it was made now, and adds that to `figures`."""
    with root as path:
        log(f"{root.release}: {root.describe()}: {path}")
        figures.append(root.describe())
        yield path


# Besides the build dependencies: ccache, which keeps the compiler's results
# for unchanged files from one package build in a root to the next (in
# CACHE/RELEASE/ccache, see packages.py), so that a changed tree is built
# in a fraction of the time. Its results are the compiler's own, byte for byte.
# And lintian, which checks the package there with the release's own rules;
# a package build never needs it, so the build dependencies do not name it.
BUILD_ROOT_EXTRAS = ["ccache", "lintian"]


def build_root(release, control_path, figures):
    """A root of `release` with build-essential and the build dependencies of
    `control_path` (test ones included: a build there runs the test suite),
    installed with apt-get build-dep as tools/install-deps installs them."""
    def make(target, log_path):
        deps = "/tmp/quorvane-build-deps"
        mmdebstrap(release, target, log_path, "--variant=buildd", "--include=" + ",".join(BUILD_ROOT_EXTRAS),
                   f"--customize-hook=mkdir -p \"$1{deps}/debian\"",
                   f"--customize-hook=copy-in {control_path} {deps}/debian/",
                   f"--customize-hook=chroot \"$1\" env DEBIAN_FRONTEND=noninteractive apt-get build-dep "
                   f"--yes --no-install-recommends {deps}",
                   f"--customize-hook=rm -r \"$1{deps}\"")
        # D-Bus clients, as the desktops of the tests run, want a machine id.
        with open(os.path.join(target, "etc", "machine-id"), "w") as f:
            f.write(os.urandom(16).hex() + "\n")
    recipe = "\n".join([build_dependencies(control_path), *BUILD_ROOT_EXTRAS])
    return used(Root(release, "build", recipe, make), figures)


# What a booted container needs besides the program's own Depends and what
# its DEP-8 tests' Depends name: systemd to boot, autopkgtest to run the
# tests, dpkg-dev for the dpkg-source that unpacks the source package for it.
BOOT_PACKAGES = ["systemd", "autopkgtest", "dpkg-dev"]
# The administrator's launcher, tried after the DEP-8 tests: pkexec, the
# user's Wayland sessions (GNOME's and Plasma's compositors with Xwayland)
# and the user's accessibility bus with a client of it, as a screen reader
# would use, beside the desktop and server the scenarios use too.
LAUNCHER_PACKAGES = ["pkexec", "polkitd", "passwd", "apache2", "curl", "psmisc", "python3", "xvfb", "openbox",
                     "xdotool", "xclip", "x11-utils", "wmctrl", "imagemagick", "mutter", "kwin-wayland",
                     "xwayland", "at-spi2-core", "python3-pyatspi"]
# The container's systemd gives up waiting for a process to end after 10 s,
# not 90: when a test is killed, its container powers off on its own and may
# have to wait for processes it cannot reap.
BOOT_SYSTEMD_CONF = "[Manager]\nDefaultTimeoutStopSec=10s\n"
# A booted container has no network, so its root names no archive: when
# autopkgtest ends it runs apt-get update to undo its local repository, and
# with the archive's sources that spends seconds retrying names it cannot
# resolve. Every package is in the root already.
BOOT_HOOKS = ['--customize-hook=rm -f "$1/etc/apt/sources.list" "$1"/etc/apt/sources.list.d/*']


def boot_root(release, packages, figures):
    """A root of `release` to boot, with `packages` (those a package's
    Depends and its DEP-8 tests' Depends name) and BOOT_PACKAGES, installed
    by apt: a library missing from Depends is missing there too."""
    launcher = [] if release in UPLOAD_CHECKS_ONLY else LAUNCHER_PACKAGES
    chosen = sorted(set(BOOT_PACKAGES) | set(launcher) | set(packages))

    def make(target, log_path):
        mmdebstrap(release, target, log_path, "--variant=apt", "--include=" + ",".join(chosen), *BOOT_HOOKS)
        conf = os.path.join(target, "etc", "systemd", "system.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "quorvane-test.conf"), "w") as f:
            f.write(BOOT_SYSTEMD_CONF)
    return used(Root(release, "boot", "\n".join([BOOT_SYSTEMD_CONF, *BOOT_HOOKS, *chosen]), make), figures)
