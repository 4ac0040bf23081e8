# The two commands a newcomer needs: `make run` and `make test`.
# Each installs what it is missing, then configures and builds into build/.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
GENERATOR ?= Unix Makefiles
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps configure build program run test bench install package screenshots clean

# The build's own progress only: no "Entering directory" line for each of the
# makes that CMake's generator starts (errors are still shown).
MAKEFLAGS += --no-print-directory

all: build

# What each command installs, from debian/control's build dependencies (the
# sets of tools/install-deps): `make`, `make install` and `make run` what
# building the program and its data needs; `make package` what the package
# build needs, its own tests included (or, with DEB_BUILD_OPTIONS=nocheck,
# without them; with ARCH, what cross-building for ARCH needs); `make bench`
# the benchmarks' tools too; `make test` what every test needs.
run program build: DEPS = run
test: DEPS = test
bench: DEPS = bench
ARCH ?=
package: DEPS = $(if $(ARCH),cross $(ARCH),$(if $(filter nocheck,$(DEB_BUILD_OPTIONS)),nocheck,package))
deps:
	@tools/install-deps $(DEPS) $(BUILD_DIR)/install-deps.log

# Every build made here is hardened the way Debian builds its own packages
# with DEB_BUILD_MAINT_OPTIONS=hardening=+all, with the flags dpkg-dev's
# buildflags.mk gives (the package takes the same from debhelper): fortified
# libc calls, the strong stack protector, format-string errors, RELRO with
# immediate binding. Its -g and -O2 are dropped, so that the build type alone
# decides optimisation and debug information; its reproducible-build path
# mapping is turned off, so that the build tree's debug information names the
# real source files for a debugger. CMake has no CPPFLAGS of its own: they go
# with the compiler's flags, as debhelper passes them.
DEB_BUILD_MAINT_OPTIONS = hardening=+all reproducible=-fixfilepath,-fixdebugpath
DEB_CXXFLAGS_MAINT_STRIP = -g -O2
-include /usr/share/dpkg/buildflags.mk
# The flags reach CMake on its command line alone. Were they exported, as
# make exports every variable the environment had (a package build's has
# them all), each make started here would run dpkg-buildflags once per flag
# to give its value to the commands it starts: 0.8 s each.
ifneq ($(DPKG_BUILDFLAGS_LIST),)
unexport $(DPKG_BUILDFLAGS_LIST)
endif
BUILD_FLAGS = -DCMAKE_CXX_FLAGS="$(CPPFLAGS) $(CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(LDFLAGS)"

# A build directory made with another generator cannot be reused: start it anew.
# On a machine without dpkg-dev yet, buildflags.mk is read once deps has
# installed it (build-essential brings it), by a make started anew.
configure: deps
ifeq ($(DPKG_BUILDFLAGS_LIST),)
	@$(MAKE) -f $(firstword $(MAKEFILE_LIST)) -f /usr/share/dpkg/buildflags.mk configure DEPS="$(DEPS)"
else
	@if [ -f $(BUILD_DIR)/CMakeCache.txt ] && \
	    ! grep -qx 'CMAKE_GENERATOR:INTERNAL=$(GENERATOR)' $(BUILD_DIR)/CMakeCache.txt; then \
	  rm -rf $(BUILD_DIR); \
	fi
	@cmake -S . -B $(BUILD_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(BUILD_FLAGS) >/dev/null
endif

# What `make install` installs: the program and the icon's renditions (the
# rest of its data is in the sources or written while configuring).
build: configure
	@cmake --build $(BUILD_DIR) --target quorvane icon_renditions -j $(JOBS)

# Only what the panel needs, not the tests.
program: configure
	@cmake --build $(BUILD_DIR) --target quorvane -j $(JOBS)

run: program
	$(BUILD_DIR)/src/quorvane

# Everything is built, the benchmarks too: make test runs each once, quickly.
# CTest's summary names skipped tests but not why: the reasons follow it.
# The rule still ends with ctest's exit status.
test: configure
	@cmake --build $(BUILD_DIR) --target all benchmarks -j $(JOBS)
	@status=0; (cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)) || status=$$?; \
	tools/skipped-tests $(BUILD_DIR)/Testing/Temporary/LastTest.log; exit $$status

bench: configure
	@cmake --build $(BUILD_DIR) --target quorvane benchmarks -j $(JOBS)
	@bench/run-all $(BUILD_DIR)

# PREFIX=/usr installs into /usr; DESTDIR=/some/root stages below that root.
# The installed program is stripped; the one in $(BUILD_DIR) keeps its debug information.
install: build
	@DESTDIR="$(DESTDIR)" tools/install-tree cmake $(BUILD_DIR) $(PREFIX)

# The Debian source and binary packages, built with dpkg-buildpackage (which
# runs the tests, as Debian's package builds do, unless DEB_BUILD_OPTIONS
# has nocheck), land in $(BUILD_DIR)/package/. ARCH=arm64 (any Debian
# architecture) cross-builds them for it, without running the tests.
package: deps
	@tools/build-package $(if $(ARCH),--arch $(ARCH)) $(BUILD_DIR)/package

# The pictures of docs/desktops.md, into docs/images/: the panel as it opens
# under each desktop's X window manager, and the password dialogs of Debian
# 13's graphical polkit agents, kept by that release's system test, which
# boots a container (minutes) and runs only as root (it says why it skips).
screenshots: DEPS = test
screenshots: configure
	@cmake --build $(BUILD_DIR) --target quorvane -j $(JOBS)
	@tools/screenshot --binary $(BUILD_DIR)/src/quorvane --desktops docs/images
	@cd $(BUILD_DIR) && QUORVANE_TEST_RELEASES=debian13 QUORVANE_TEST_PICTURES="$(CURDIR)/docs/images" \
	  ctest -R '^system_debian13$$' --output-on-failure

clean:
	@rm -rf $(BUILD_DIR)
