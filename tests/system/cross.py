"""The arm64 package of this tree cross-built in an amd64 root of a given
release, as Debian's porters build it (tools/build-package --arch arm64:
dpkg-buildpackage -a arm64 with the cross and nocheck profiles), then
checked there with that release's lintian (tests/packaging/check-lintian)
and its blhc, which reads the build's log for compiler and linker calls
that miss Debian's hardening flags.

The cross root is cached as the other roots are (roots.Root, kind "cross"),
made again when debian/control's build relations change; the packages of
unchanged sources are kept beside it, in packages/KEY, as packages.py keeps
the native ones."""

import glob
import json
import os
import shlex
import shutil
import subprocess
import time

import container
import packages
import roots
from guard import log

ARCH = "arm64"
# Besides what apt-get build-dep brings: the cross compiler and C library
# of arm64 (apt adds them for no build-dep of its own), the checkers, and
# ccache as in the native build roots.
CROSS_ROOT_EXTRAS = [f"crossbuild-essential-{ARCH}", "lintian", "blhc", "ccache"]
# blhc's checks: every flag, for the architecture built for. The only lines
# it would flag are AUTOMOC's preprocessor runs (-dM -E), which list the
# compiler's predefined macros for moc and compile nothing: they need no
# hardening flag.
BLHC = ["blhc", "--all", f"--arch={ARCH}", "--ignore-line", r".* -dM -E .*"]


# The build relations that apply to a cross-build for ARCH, reduced by
# dpkg's own parser (Dpkg::Deps) as apt-get build-dep -a ARCH -P cross,nocheck
# reads them: a root is made again when they change, not when a tool only
# the tests use does.
REDUCE = r"""
use Dpkg::Control::Info;
use Dpkg::Deps;
my ($control, $profiles, $arch) = @ARGV;
my $source = Dpkg::Control::Info->new($control)->get_source();
for my $field (sort grep { /^Build-(Depends|Conflicts)/ } keys %$source) {
  my $relations = deps_parse($source->{$field}, build_dep => 1, reduce_restrictions => 1, reduce_arch => 1,
                             build_profiles => [split /,/, $profiles], host_arch => $arch,
                             union => ($field =~ /Conflicts/ ? 1 : 0));
  print "$field: ", $relations->output(), "\n";
}
"""
PROFILES = "cross,nocheck"


def cross_build_relations(control_path):
    return subprocess.run(["perl", "-e", REDUCE, control_path, PROFILES, ARCH], capture_output=True, text=True,
                          check=True).stdout


def cross_root(release, control_path, figures):
    """An amd64 root of `release` that also knows arm64, with the arm64 build
    dependencies of `control_path` for a cross-build, installed with
    apt-get build-dep -a arm64 -P cross,nocheck as tools/install-deps does."""
    def make(target, log_path):
        deps = "/tmp/quorvane-build-deps"
        roots.mmdebstrap(release, target, log_path, "--variant=buildd", f"--architectures=amd64,{ARCH}",
                         "--include=" + ",".join(CROSS_ROOT_EXTRAS),
                         f"--customize-hook=mkdir -p \"$1{deps}/debian\"",
                         f"--customize-hook=copy-in {control_path} {deps}/debian/",
                         f"--customize-hook=chroot \"$1\" env DEBIAN_FRONTEND=noninteractive apt-get build-dep "
                         f"--yes --no-install-recommends --host-architecture={ARCH} "
                         f"--build-profiles={PROFILES} {deps}",
                         f"--customize-hook=rm -r \"$1{deps}\"")
    recipe = "\n".join([f"cross {ARCH}", cross_build_relations(control_path), *CROSS_ROOT_EXTRAS])
    return roots.used(roots.Root(release, "cross", recipe, make), figures)


def build_in_root(release, root, sources, scratch):
    """Cross-builds and checks in `root`; returns the directory of what was made, with facts.json."""
    out = os.path.join(scratch, f"out-cross-{release}")
    os.mkdir(out)
    ccache = os.path.join(roots.CACHE, release, "ccache")
    os.makedirs(ccache, exist_ok=True)
    # Built as the native package is, by an ordinary user, who must also
    # be able to write all of the ccache the two builds share, and to read
    # the sources whatever the umask they were copied under.
    for directory in (sources, out, ccache):
        packages.give_to_builder(directory)
    binds = [(sources, packages.SOURCES, False), (out, packages.OUT, True), (ccache, packages.CCACHE, True)]

    def run(name, *argv):
        """Runs argv in the root; returns (exit status, its output, seconds it took)."""
        started = time.monotonic()
        nspawn_log = os.path.join(scratch, f"nspawn-cross-{name}-{release}.log")
        status = container.run_in_root(root, argv, binds, f"{packages.OUT}/{name}.log", nspawn_log)
        path = os.path.join(out, f"{name}.log")
        if not os.path.exists(path):
            path = nspawn_log
        with open(path, errors="replace") as f:
            return status, f.read(), time.monotonic() - started

    status, said, built_in = run("build", *packages.AS_BUILDER, *packages.BUILD_ENV,
                                 f"{packages.SOURCES}/tools/build-package", "--arch", ARCH, f"{packages.OUT}/package")
    package = os.path.join(out, "package")
    if status != 0:
        raise AssertionError(f"{release}: the {ARCH} cross-build failed ({status}):\n{said}")
    changes = os.path.basename(glob.glob(os.path.join(package, f"*_{ARCH}.changes"))[0])
    status, lintian, lintian_in = run("lintian", f"{packages.SOURCES}/tests/packaging/check-lintian",
                                      f"{packages.OUT}/package/{changes}")
    if status != 0:
        raise AssertionError(f"{release}: lintian on the {ARCH} package ({status}):\n{lintian}")
    status, blhc, blhc_in = run("blhc", *BLHC, f"{packages.OUT}/package/build.log")
    if status != 0:
        raise AssertionError(f"{release}: blhc on the {ARCH} cross-build's log ({status}):\n{blhc}")
    deb = glob.glob(os.path.join(package, f"quorvane_*_{ARCH}.deb"))[0]
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Architecture", "Depends"], capture_output=True, text=True,
                            check=True).stdout
    fields = dict(line.split(": ", 1) for line in fields.splitlines())
    if fields["Architecture"] != ARCH:
        raise AssertionError(f"{release}: {os.path.basename(deb)} is for {fields['Architecture']}, not {ARCH}")
    facts = {"made": time.strftime("%Y-%m-%d %H:%M:%S %Z"), "built_in": built_in, "tests": [],
             "lintian_in": lintian_in, "lintian": lintian.strip(), "blhc_in": blhc_in,
             "blhc": f"$ {shlex.join(BLHC)} build.log\n{blhc.strip() or '(nothing flagged)'}",
             "depends": fields["Depends"]}
    with open(os.path.join(package, "facts.json"), "w") as f:
        json.dump(facts, f, indent=1)
    return package


def package(release, sources, scratch, figures):
    """The arm64 packages of `sources` cross-built for `release`, now or
    found; prints what it did and adds its figures to `figures`."""
    with cross_root(release, sources.control, figures) as root:
        shelf = os.path.join(os.path.dirname(root), "packages")
        found = os.path.join(shelf, sources.key)
        made = not os.path.exists(found)
        if made:
            packages.keep(build_in_root(release, root, sources.dir, scratch), shelf, sources.key)
        else:
            os.utime(os.path.join(found, "used"))
        mine = os.path.join(scratch, f"package-{ARCH}-{release}")
        shutil.copytree(found, mine)
    built = packages.Package(mine)
    facts = built.facts
    how = "cross-built" if made else f"cached: cross-built {facts['made']}, from the same sources in the same root,"
    figures.append(f"{ARCH} package {'cross-built' if made else 'cached'}: build {facts['built_in']:.1f} s, "
                   f"lintian {facts['lintian_in']:.1f} s, blhc {facts['blhc_in']:.1f} s")
    log(f"{release}: {ARCH} package {how} in {facts['built_in']:.1f} s")
    log(f"{release}: lintian on the {ARCH} package ({facts['lintian_in']:.1f} s):\n{facts['lintian']}")
    log(f"{release}: blhc ({facts['blhc_in']:.1f} s):\n{facts['blhc']}")
    log(f"{release}: {os.path.basename(built.deb)} Depends: {built.depends}")
    return built
