"""roots.link_to_others, which makes the files a new root shares with the
complete roots of its release hard links to theirs, on two small trees:
which files it takes for the same, that it writes nothing but the new root,
and what it says it shared; and roots.forget_fetched, which keeps the
packages and indexes apt fetched while a kind of root of the release is
still to make.
Needs no root (the case of another owner does, and says so where it skips).

Run by CTest as: /usr/bin/python3 test_roots.py [unittest arguments]."""

import contextlib
import errno
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

sys.dont_write_bytecode = True
import roots  # noqa: E402
from waiting import wait_until  # noqa: E402

# Larger than a block of any file system the tests run on (64 KiB at most).
CONTENT = b"the same bytes\n" * 5000


def other_content(path):
    write(path, CONTENT.replace(b"same", b"sane"))


def other_mode(path):
    os.chmod(path, 0o755)


def other_time(path):
    os.utime(path, ns=(0, 1_000_000_000))


def other_owner(path):
    if os.geteuid() != 0:
        raise unittest.SkipTest("only root can give a file another owner")
    os.chown(path, 1, 1)


def other_attribute(path):
    try:
        os.setxattr(path, "user.quorvane-test", b"1")
    except OSError as error:
        if error.errno != errno.ENOTSUP:
            raise
        raise unittest.SkipTest(f"the file system of {path} keeps no extended attributes") from None


# (case, what makes the new root's file differ from the complete root's one)
NOT_THE_SAME = [
    ("other content of the same size", other_content),
    ("other mode", other_mode),
    ("other modification time", other_time),
    ("other owner", other_owner),
    ("other extended attribute", other_attribute),
]


# (case, dpkg's records in the new root, in the complete one: {path:
# digests, each from a package of its own}, whether the file is shared, how
# many times bytes are compared). The files are the same in every case.
RECORDS = [
    ("one digest, the same, in both", {"usr/lib/shared.so": "a"}, {"usr/lib/shared.so": "a"}, True, 0),
    ("recorded below merged /usr's lib", {"lib/shared.so": "a"}, {"lib/shared.so": "a"}, True, 0),
    ("other digests", {"usr/lib/shared.so": "a"}, {"usr/lib/shared.so": "b"}, False, 0),
    ("two digests, as a diversion leaves", {"usr/lib/shared.so": "ab"}, {"usr/lib/shared.so": "ab"}, True, 1),
    ("recorded in the new root only", {"usr/lib/shared.so": "a"}, {}, True, 1),
]


def record(top, records):
    """Writes dpkg's md5sums in `top` as RECORDS gives them, with merged /usr's lib link."""
    info = os.path.join(top, "var", "lib", "dpkg", "info")
    os.makedirs(info)
    os.symlink("usr/lib", os.path.join(top, "lib"))
    for path, digests in records.items():
        for digest in digests:
            with open(os.path.join(info, f"package-{digest}.md5sums"), "a") as f:
                f.write(f"{digest * 32}  {path}\n")


def write(path, content=CONTENT):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    os.utime(path, ns=(0, 0))


def snapshot(top):
    """{path: (inode, mode, mtime, content)} of everything below `top`."""
    found = {}
    for directory, names, files in os.walk(top):
        for name in names + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            content = None
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    content = f.read()
            found[os.path.relpath(path, top)] = (st.st_ino, st.st_mode, st.st_mtime_ns, content)
    return found


def replaced_and_open(top):
    """The files below `top` that no name leads to any more and that this
    process holds open, as /proc shows them. Only those below `top`: the
    files an earlier test replaced may still be being let go of."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(FileNotFoundError):  # the listing's own
            target = os.readlink(f"/proc/self/fd/{fd}")
            if target.startswith(top + os.sep) and target.endswith(" (deleted)"):
                found.append(target)
    return found


class LinkToOthers(unittest.TestCase):

    def setUp(self):
        # Below the build tree rather than /tmp: tmpfs may keep no user attributes.
        scratch = tempfile.mkdtemp(dir=os.getcwd())
        self.addCleanup(shutil.rmtree, scratch)
        self.complete, self.new = os.path.join(scratch, "complete"), os.path.join(scratch, "new")
        for top in (self.complete, self.new):
            write(os.path.join(top, "usr", "lib", "shared.so"))
            write(os.path.join(top, "usr", "share", "empty"), b"")
            write(os.path.join(top, "usr", "share", "small"), b"one block\n")

    def linked(self, name, to):
        return os.stat(os.path.join(self.new, name)).st_ino == os.stat(os.path.join(self.complete, to)).st_ino

    def test_the_same_file_is_shared_and_only_the_new_root_is_written(self):
        # A second name of the file, which the complete root lacks, in a
        # directory that is gone through before the first name's.
        os.link(os.path.join(self.new, "usr", "lib", "shared.so"), os.path.join(self.new, "usr", "twice.so"))
        # A package both roots hold as one file already, as apt's are (roots.archive_hooks).
        write(os.path.join(self.complete, "archives", "package.deb"), b"a package\n" * 10000)
        os.mkdir(os.path.join(self.new, "archives"))
        os.link(os.path.join(self.complete, "archives", "package.deb"), os.path.join(self.new, "archives", "package.deb"))
        before = snapshot(self.complete)
        shared = roots.link_to_others(self.new, [self.new, self.complete])
        wait_until(lambda: not replaced_and_open(self.new), "the replaced files to be let go of",
                   seen=lambda: replaced_and_open(self.new))
        self.assertEqual(shared, len(CONTENT), "each inode counted once, and none shared already")
        self.assertTrue(self.linked("usr/lib/shared.so", "usr/lib/shared.so"))
        self.assertEqual(os.stat(os.path.join(self.new, "usr", "twice.so")).st_ino,
                         os.stat(os.path.join(self.new, "usr", "lib", "shared.so")).st_ino)
        self.assertFalse(self.linked("usr/share/empty", "usr/share/empty"), "an empty file holds no data")
        self.assertFalse(self.linked("usr/share/small", "usr/share/small"), "a file of one block spares too little")
        self.assertEqual(snapshot(self.complete), before, "the complete root is left as it was")
        self.assertEqual(sorted(os.listdir(os.path.join(self.new, "usr"))), ["lib", "share", "twice.so"])
        self.assertEqual(os.listdir(os.path.join(self.new, "usr", "lib")), ["shared.so"])

    def test_the_twin_is_found_past_roots_that_do_not_hold_it(self):
        scratch = os.path.dirname(self.complete)
        # A root whose file at that path differs in its content alone, and
        # one whose usr is a symbolic link out of it, to the same file.
        differing, leading_out, outside = (os.path.join(scratch, name) for name in ("differing", "out", "outside"))
        write(os.path.join(differing, "usr", "lib", "shared.so"), CONTENT.replace(b"same", b"sane"))
        write(os.path.join(outside, "lib", "shared.so"))
        os.makedirs(leading_out)
        os.symlink(outside, os.path.join(leading_out, "usr"))
        self.assertEqual(roots.link_to_others(self.new, [leading_out, differing, self.complete]), len(CONTENT))
        self.assertTrue(self.linked("usr/lib/shared.so", "usr/lib/shared.so"))

    def test_dpkg_records_spare_reading_the_bytes(self):
        for case, new_records, complete_records, shared, compared in RECORDS:
            with self.subTest(case=case):
                for top, records in ((self.new, new_records), (self.complete, complete_records)):
                    shutil.rmtree(os.path.join(top, "var"), ignore_errors=True)
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(os.path.join(top, "lib"))
                    record(top, records)
                path = os.path.join(self.new, "usr", "lib", "shared.so")
                os.remove(path)
                write(path)
                with mock.patch.object(roots, "same_content", wraps=roots.same_content) as read:
                    self.assertEqual(roots.link_to_others(self.new, [self.complete]), len(CONTENT) if shared else 0)
                self.assertEqual(self.linked("usr/lib/shared.so", "usr/lib/shared.so"), shared)
                self.assertEqual(read.call_count, compared)

    def test_a_file_that_differs_is_left_alone(self):
        for case, differ in NOT_THE_SAME:
            with self.subTest(case=case):
                path = os.path.join(self.new, "usr", "lib", "shared.so")
                os.remove(path)
                write(path)
                differ(path)
                kept = snapshot(self.new)["usr/lib/shared.so"]
                self.assertEqual(roots.link_to_others(self.new, [self.complete]), 0)
                self.assertEqual(snapshot(self.new)["usr/lib/shared.so"], kept)


class ForgetFetched(unittest.TestCase):

    def setUp(self):
        self.cache = tempfile.mkdtemp(dir=os.getcwd())
        self.addCleanup(shutil.rmtree, self.cache)
        patch = mock.patch.object(roots, "CACHE", self.cache)
        patch.start()
        self.addCleanup(patch.stop)

    def make(self, release, kinds, name="complete"):
        for kind in kinds:
            write(os.path.join(self.cache, release, f"{kind}-0123456789abcdef", name), b"")

    def fetched(self, release):
        """A package and an index of the archive, as apt fetched them for a root."""
        paths = [os.path.join(self.cache, release, "debs", "libexample_1.0_amd64.deb"),
                 os.path.join(self.cache, release, "lists", "deb.debian.org_debian_dists_sid_InRelease")]
        for path in paths:
            write(path, b"fetched\n")
        return paths

    def test_the_packages_stay_until_every_kind_is_made(self):
        for release in ("debian13", "sid"):
            with self.subTest(release=release):
                fetched = self.fetched(release)
                kinds = roots.kinds_of(release)
                self.make(release, kinds[:-1])
                self.make(release, kinds[-1:], name="mmdebstrap.log")  # being made
                roots.forget_fetched(release)
                self.assertEqual([os.path.exists(path) for path in fetched], [True, True], f"{kinds[-1]} still to make")
                self.make(release, kinds[-1:])
                roots.forget_fetched(release)
                self.assertEqual([os.path.exists(path) for path in fetched], [False, False], f"all of {kinds} made")


if __name__ == "__main__":
    unittest.main(verbosity=2)
