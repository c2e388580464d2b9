# shellcheck shell=bash
# The build folder's checks that scripts/run and scripts/test share (sourced; BUILD_DIR is set).

# The first of the build folders (or their build files) that this user cannot write; for a
# folder still to be made, the nearest folder above it that exists (mkdir -p makes it there).
build_folder_unwritable() {
    local dir f
    for dir in "$@"; do
        for f in "$dir" "$dir/CMakeCache.txt" "$dir/build.ninja"; do
            [ ! -e "$f" ] || [ -w "$f" ] || { printf '%s\n' "$f"; return 0; }
        done
        [ ! -e "$dir" ] || continue
        f="$(dirname "$dir")"
        while [ ! -e "$f" ]; do f="$(dirname "$f")"; done
        [ -w "$f" ] || { printf '%s\n' "$f"; return 0; }
    done
    return 1
}

# A folder of another user's (typically a clone built as root) is said in one line, with the way
# out, before anything is written there. $1: the script's name; the folders to check follow, the
# first of them BUILD_DIR. The way out is one this check lets through: the home's qv-build, or,
# where the user cannot build there (nobody's home is /nonexistent), a folder of the user's choice.
build_folder_owner_check() {
    local script="$1" f owner user d own=() way
    shift
    f="$(build_folder_unwritable "$@")" || return 0
    owner="$(stat -c %U "$f")"
    user="$(id -un)"
    for d in "$@"; do own+=("${HOME:-/nonexistent}/qv-build${d#"$1"}"); done
    way="BUILD_DIR=\$HOME/qv-build scripts/$script"
    if [[ "${HOME:-}" != /* ]] || build_folder_unwritable "${own[@]}" >/dev/null; then
        way="BUILD_DIR=FOLDER/qv-build scripts/$script, with FOLDER one that $user can write (its home, ${HOME:-not set}, will not do)"
    fi
    echo "$script: $(realpath -m "$f") belongs to $owner and $user cannot write it; run scripts/$script as $owner, or build in a folder of your own: $way" >&2
    exit 1
}

# One scripts/run or scripts/test per build folder for its whole life: a second would rebuild
# under the first's agent, remove its scratch folder or move its agent to another simulator.
# The lock is private to its owner: another user who could open it could hold it and so refuse
# every run. It is held on descriptor 9, which the caller closes for everything it starts.
# $1: the script's name.
take_run_lock() {
    local script="$1" lock="$BUILD_DIR/run.lock" mask holder other="$BUILD_DIR"
    mkdir -p "$BUILD_DIR"
    mask="$(umask)"
    umask 077
    exec 9>>"$lock"
    umask "$mask"
    # A lock left by an older run was made readable by everyone.
    if [ -O "$lock" ] && [ "$(stat -c %a "$lock")" != 600 ]; then chmod 600 "$lock"; fi
    if ! flock -n 9; then
        holder="$(head -n 1 "$lock" 2>/dev/null | tr -d '[:cntrl:]')"
        # Beside the folder in use, not inside it (BUILD_DIR=build/).
        while [[ "$other" == ?*/ ]]; do other="${other%/}"; done
        echo "$script: $BUILD_DIR is in use by ${holder:-another scripts/run or scripts/test (process unknown)}; stop that one first, or give this one a build folder of its own: BUILD_DIR=$other-2 scripts/$script" >&2
        exit 1
    fi
    : >"$lock"
    echo "scripts/$script (process $$, started $(date '+%F %T') by $(id -un))" >&9
}
