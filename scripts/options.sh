# What every script shares, sourced by the scripts (not run on its own): its command line and its
# exit actions.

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

# vek_ctest_options NAME ARGS...: refuses (exit code 2) an option among ARGS that ctest --help
# does not list: ctest runs on whatever it does not know, so a mistyped option would run every
# test. Needs ctest installed.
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

# vek_on_exit COMMAND: runs COMMAND (a shell command line) when the script ends, however it ends
# (its end, exit, an error under set -e, Ctrl+C or a TERM signal), after the commands added after
# it: what was brought up last is taken down first. One EXIT trap runs them all, so the helpers
# and the script never overwrite each other's clean-up. A failing command does not stop the rest
# or change the script's exit code.
VEK_EXIT_ACTIONS=()
VEK_EXIT_OWNER=""
vek_on_exit() {
  # A subshell inherits the list but not the trap: it starts a list of its own.
  if [ "$VEK_EXIT_OWNER" != "$BASHPID" ]; then
    VEK_EXIT_ACTIONS=()
    VEK_EXIT_OWNER="$BASHPID"
    trap vek_run_exit_actions EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
  fi
  VEK_EXIT_ACTIONS+=("$1")
}
vek_run_exit_actions() {
  local status=$? i
  trap - EXIT INT TERM
  for ((i = ${#VEK_EXIT_ACTIONS[@]} - 1; i >= 0; i--)); do
    eval "${VEK_EXIT_ACTIONS[i]}" || true
  done
  VEK_EXIT_ACTIONS=()
  exit "$status"
}
