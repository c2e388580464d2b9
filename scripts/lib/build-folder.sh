# shellcheck shell=bash
# The build folder's checks that scripts/run and scripts/test share (sourced; BUILD_DIR is set).

# A folder of another user's (typically a clone built as root) is said in one line, with the way
# out, before anything is written there. $1: the script's name; the folders to check follow.
build_folder_owner_check() {
    local script="$1" dir f owner=""
    shift
    for dir in "$@"; do
        for f in "$dir" "$dir/CMakeCache.txt" "$dir/build.ninja"; do
            [ ! -e "$f" ] || [ -w "$f" ] || { owner="$(stat -c %U "$f")"; break 2; }
        done
        [ ! -e "$dir" ] || continue
        # mkdir -p makes it in the nearest folder that exists.
        f="$(dirname "$dir")"
        while [ ! -e "$f" ]; do f="$(dirname "$f")"; done
        [ -w "$f" ] || { owner="$(stat -c %U "$f")"; break; }
    done
    [ -n "$owner" ] || return 0
    echo "$script: $(realpath -m "$f") belongs to $owner and $(id -un) cannot write it; run scripts/$script as $owner, or build in a folder of your own: BUILD_DIR=\$HOME/qv-build scripts/$script" >&2
    exit 1
}

# One scripts/run or scripts/test per build folder for its whole life: a second would rebuild
# under the first's agent, remove its scratch folder or move its agent to another simulator.
# The lock is private to its owner: another user who could open it could hold it and so refuse
# every run. It is held on descriptor 9, which the caller closes for everything it starts.
# $1: the script's name.
take_run_lock() {
    local script="$1" lock="$BUILD_DIR/run.lock" mask holder
    mkdir -p "$BUILD_DIR"
    mask="$(umask)"
    umask 077
    exec 9>>"$lock"
    umask "$mask"
    # A lock left by an older run was made readable by everyone.
    if [ -O "$lock" ] && [ "$(stat -c %a "$lock")" != 600 ]; then chmod 600 "$lock"; fi
    if ! flock -n 9; then
        holder="$(head -n 1 "$lock" 2>/dev/null | tr -d '[:cntrl:]')"
        echo "$script: $BUILD_DIR is in use by ${holder:-another scripts/run or scripts/test (process unknown)}; stop that one first, or give this one a build folder of its own: BUILD_DIR=$BUILD_DIR-2 scripts/$script" >&2
        exit 1
    fi
    : >"$lock"
    echo "scripts/$script (process $$, started $(date '+%F %T') by $(id -un))" >&9
}
