# What every script's command line shares, sourced by the scripts (not run on its own).

# vek_script_help SCRIPT: prints the comment block at the top of SCRIPT, its help.
vek_script_help() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$1"
}

# vek_common_options NAME SCRIPT ARGS...: reads the command line of a script that has no options
# of its own: -h/--help prints its help and ends, --check ends at once (the document test's
# check), anything else is refused with exit code 2.
vek_common_options() {
  local name="$1" script="$2" check=0
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      -h | --help) vek_script_help "$script"; exit 0 ;;
      --check) check=1 ;;
      *) echo "$name: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
  done
  if [ "$check" = 1 ]; then exit 0; fi
}

# vek_ctest_options NAME ARGS...: refuses, with exit code 2, an option in ARGS that ctest --help
# does not list (ctest itself would ignore it and run every test).
vek_ctest_options() {
  local name="$1" known word option
  shift
  known="$(ctest --help | grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z0-9_]*' | tr -d ' ,' | sort -u)"
  for word in "$@"; do
    case "$word" in
      -*)
        option="${word%%=*}"
        # A short option may carry its value: -j2.
        if ! grep -qxF -- "$option" <<<"$known" && ! grep -qxF -- "${option:0:2}" <<<"$known"; then
          echo "$name: unknown option $word (not one of ctest's; see --help)" >&2
          exit 2
        fi ;;
    esac
  done
}
