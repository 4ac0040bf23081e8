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

import subprocess

import packages
import roots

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


BUILD = packages.Build(
    f"{ARCH} package", cross_root, options=["--arch", ARCH], arch=ARCH,
    checks=[packages.LINTIAN, ("blhc", lambda directory, changes: [*BLHC, f"{directory}/build.log"])])


def package(release, sources, scratch, figures):
    """The arm64 packages of `sources` cross-built for `release`, now or
    found; prints what it did and adds its figures to `figures`."""
    return packages.package(release, sources, scratch, figures, BUILD)
