# Shared by the packaging checks: every problem is collected and reported,
# and the check fails at the end if there was any.
problems=0

fail() {
  echo "FAIL: $*" >&2
  problems=$((problems + 1))
}

# A missing tool is a failure, named with the package that provides it.
need() {
  local tool=$1 package=$2
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is missing; make test installs it (Debian package $package)" >&2
    exit 1
  }
}

# Runs a validator; any output at all (error, warning, hint) is a failure.
quiet_or_fail() {
  local what=$1 out
  shift
  if ! out=$("$@" 2>&1); then
    fail "$what: $* failed:"$'\n'"$out"
  elif [[ -n $out ]]; then
    fail "$what: $* reported:"$'\n'"$out"
  fi
}

# The polkit rule is an example: installed into a rules directory, it would
# grant rights to a group as soon as it is installed.
no_enabled_polkit_rule() {
  local root=$1 enabled
  enabled=$(find "$root" -path '*/polkit-1/rules.d/*')
  [[ -z $enabled ]] || fail "a polkit rule is installed where polkit reads it: ${enabled//"$root"/}"
}

finish() {
  if ((problems > 0)); then
    echo "$problems problem(s)" >&2
    exit 1
  fi
  echo "all packaging checks passed"
}
