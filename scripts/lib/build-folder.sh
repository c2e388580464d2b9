# shellcheck shell=bash
# The build folder's checks that the scripts share (sourced; BUILD_DIR is set for the run lock).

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

# A word as the shell reads it back: as it is when the shell would change nothing in it, else
# in single quotes.
shell_word() {
    if [[ "$1" =~ ^[A-Za-z0-9_./:=,+@%-]+$ ]]; then printf '%s' "$1"
    else printf "'%s'" "${1//\'/\'\\\'\'}"; fi
}

# What the script was asked to do, as each of its ways out repeats it: asked_settings, the
# settings that change what it does and are set to other than their default ("NAME=value ",
# before BUILD_DIR), and asked_command, the command with its arguments. $1: the settings, as
# NAME or NAME=DEFAULT, separated by blanks; $2: the command as typed (scripts/test, fuzz/run);
# its arguments follow.
build_folder_asked() {
    local setting name value word
    asked_settings=""
    for setting in $1; do
        name="${setting%%=*}"
        value="${!name:-}"
        [ -n "$value" ] || continue
        [[ "$setting" != *=* ]] || [ "$value" != "${setting#*=}" ] || continue
        asked_settings+="$name=$(shell_word "$value") "
    done
    asked_command="$2"
    shift 2
    for word in "$@"; do asked_command+=" $(shell_word "$word")"; done
}

# The way out to a build folder of one's own, as "BUILD_DIR=... COMMAND" with what was asked
# (build_folder_asked): the home's NAME, or, where the user cannot build there (nobody's home is
# /nonexistent), a folder of the user's choice; never one that the checks here refuse. $1: NAME;
# the folders follow, the first of them the build folder (the others are named after it, as
# BUILD_DIR-asan).
build_folder_way() {
    local own_name="$1" d own=()
    shift
    for d in "$@"; do own+=("${HOME:-/nonexistent}/$own_name${d#"$1"}"); done
    if [[ "${HOME:-}" != /* ]] || build_folder_unwritable "${own[@]}" >/dev/null || build_folder_open "${own[@]}"; then
        echo "${asked_settings}BUILD_DIR=FOLDER/$own_name $asked_command, with FOLDER one that $(id -un) can write (its home, ${HOME:-not set}, will not do)"
    else
        echo "${asked_settings}BUILD_DIR=\$HOME/$own_name $asked_command"
    fi
}

# A folder of another user's (typically a clone built as root) is said in one line, with the way
# out, before anything is written there; so is a folder that another user could change, and no
# folder is made until every one has passed. build_folder_asked has said what was asked. Takes
# --own NAME first when the folder of one's own is not qv-build; the folders to check follow, the
# first of them the build folder.
build_folder_owner_check() {
    local own_name=qv-build
    if [ "$1" = --own ]; then own_name="$2"; shift 2; fi
    local script="${asked_command%% *}" f c missing owner
    if f="$(build_folder_unwritable "$@")"; then
        owner="$(stat -c %U "$f")"
        echo "${script#scripts/}: $(realpath -m "$f") belongs to $owner and $(id -un) cannot write it; run ${asked_settings}$asked_command as $owner, or build in a folder of your own: $(build_folder_way "$own_name" "$@")" >&2
        exit 1
    fi
    # Nothing the script makes from here on can be written by others, whatever the umask: with 002
    # and a group shared with others, the build folder would be refused as writable by them, and
    # what the build makes in it would be theirs to change.
    umask "$(printf '%04o' $((8#$(umask) | 8#022)))"
    # Every folder the script builds in or runs programs from is its user's own and no one else's
    # to change, or root would run what another user put there. Each is judged before any is
    # made: a refused run leaves nothing behind. A folder still to be made is made now, once no
    # link on its way is another's, so that no one else makes it first, and judged again once made.
    build_folder_made=()
    build_folder_refuse "$own_name" "$@"
    for f in "$@"; do
        missing=()
        c="$f"
        while [[ "$c" == ?*/ ]]; do c="${c%/}"; done
        while [ ! -e "$c" ] && [ ! -L "$c" ]; do missing=("$c" "${missing[@]}"); c="$(dirname -- "$c")"; done
        for c in "${missing[@]}"; do
            if mkdir -- "$c" 2>/dev/null; then build_folder_made=("$c" "${build_folder_made[@]}")
            elif [ ! -d "$c" ]; then mkdir -- "$c" || { build_folder_unmake; exit 1; }
            fi
        done
    done
    build_folder_refuse "$own_name" "$@"
}

# Removes the folders that the check made (build_folder_made, the deepest first), those still empty.
build_folder_unmake() {
    local d
    for d in "${build_folder_made[@]}"; do rmdir -- "$d" 2>/dev/null || true; done
}

# Refuses, in one line with its way out, a folder that another user could change (build_folder_open),
# once the folders the check made are gone. $1: the name of one's own folder; the folders follow.
build_folder_refuse() {
    local own_name="$1" script="${asked_command%% *}" why
    shift
    build_folder_open "$@" || return 0
    why="$open_why; ${open_fix:-build in a folder of your own: $(build_folder_way "$own_name" "$@")}"
    build_folder_unmake
    echo "${script#scripts/}: $why" >&2
    exit 1
}

# Whether a user other than this one could change what is built in or run from one of the
# folders: through a link on its way that is theirs (root's excepted), which they could point at
# another folder, or as the folder's owner, or as one who can write it. Says how in open_why, and
# in open_fix the way out when one's own folder is not it. A folder not made yet is judged by the
# links on its way.
build_folder_open() {
    local dir
    for dir in "$@"; do
        build_folder_link_of_another "$dir" && return 0
        [ -e "$dir" ] || continue
        open_fix=""
        if [ ! -O "$dir" ]; then
            open_why="$(realpath -m -- "$dir") belongs to $(stat -L -c %U -- "$dir"), who could change what is built and run there"
            return 0
        elif build_folder_open_to_others "$dir"; then
            open_why="$(realpath -m -- "$dir") can be written by users other than $(id -un) (mode $(stat -L -c '%a, group %G' -- "$dir")), who could change what is built and run there"
            open_fix="take their right away: chmod go-w $(realpath -m -- "$dir")"
            return 0
        fi
    done
    return 1
}

# Whether the name passes through a link of another user's (root's excepted) on its way, as the
# system follows it: every folder named before the last, and the last, each link followed to where
# it points. Says which in open_why. A relative name starts in the working folder, as it is.
build_folder_link_of_another() {
    local rest="$1" done="" part next who n=0
    [[ "$rest" == /* ]] || done="$(pwd -P)"
    while [ -n "$rest" ]; do
        part="${rest%%/*}"
        if [[ "$rest" == */* ]]; then rest="${rest#*/}"; else rest=""; fi
        case "$part" in
        '' | .) continue ;;
        ..) done="${done%/*}"; continue ;;
        esac
        next="$done/$part"
        if [ -L "$next" ]; then
            who="$(stat -c %u -- "$next")"
            if [ "$who" != "$EUID" ] && [ "$who" != 0 ]; then
                open_why="$next is a link of $(stat -c %U -- "$next")'s, who could point it at another folder"
                open_fix=""
                return 0
            fi
            # A loop of links ends here; the build says what is wrong with the name.
            [ $((n++)) -lt 40 ] || return 1
            who="$(readlink -- "$next")"
            [[ "$who" != /* ]] || done=""
            rest="$who${rest:+/$rest}"
        elif [ -d "$next" ]; then
            done="$next"
        else
            # Not there (or not a folder): nothing below it is a link.
            return 1
        fi
    done
    return 1
}

# Whether a user other than this one can write the folder (or, with $2 6, open the file): everyone
# may (o+w), or its group may (g+w) and has a member besides this user (named in the group, or
# whose own group it is). A group of one's own alone, as a umask of 002 leaves, is no one else.
build_folder_open_to_others() {
    local rights="${2:-2}" mode gid me m
    read -r mode gid < <(stat -L -c '%a %g' -- "$1")
    me="$(id -u)"
    (( 8#$mode & 8#$rights )) && return 0
    (( 8#$mode & (8#$rights << 3) )) || return 1
    for m in $(getent group "$gid" | cut -d: -f4 | tr , ' '); do
        [ "$(id -u "$m" 2>/dev/null)" = "$me" ] || return 0
    done
    getent passwd | awk -F: -v g="$gid" -v me="$me" '$4 == g && $3 != me { found = 1 } END { exit !found }'
}

# One scripts/run, scripts/test, scripts/build or scripts/bench per build folder for its whole
# life: a second would rebuild under the first's agent, remove its scratch folder or move its agent
# to another simulator. The lock is private to its owner: another user who could open it could
# hold it and so refuse every run; a lock others could open (as one an older run left) is
# refused, since one of them may have it open already. It is held on descriptor 9, which the
# caller closes for everything it starts but scripts/build: scripts/build given the lock of its
# build folder there, and holding it, builds under its caller's lock (flock lets the same open
# file take it again); any other file there is no lock of its.
# Whoever else could write the build folder could put there a link in place of the lock (root
# would empty the file it points to) or a lock of their own that they hold: build_folder_owner_check,
# which every caller runs first, refuses such a folder. A lock that is a link or not this user's
# own file is refused, first by its name, then on the descriptor opened (the same file, this
# user's, one link), so that nothing is written through a name swapped in between. $1: the
# script's name; its way out repeats what was asked (build_folder_asked).
take_run_lock() {
    local script="$1" lock="$BUILD_DIR/run.lock" holder other="$BUILD_DIR" user folder
    if [ -e /proc/self/fd/9 ] && [ "$(stat -L -c %d:%i /proc/self/fd/9)" = "$(stat -c %d:%i -- "$lock" 2>/dev/null)" ] &&
        flock -n 9; then
        return 0
    fi
    user="$(id -un)"
    folder="$(realpath -m "$BUILD_DIR")"
    # Made without following a link (noclobber creates with O_EXCL), then opened without creating.
    [ -e "$lock" ] || [ -L "$lock" ] || (umask 077 && set -C && : >"$lock") 2>/dev/null || true
    local what="" why
    if [ -L "$lock" ]; then what="a link"
    elif [ ! -f "$lock" ]; then what="not a file"
    elif [ ! -O "$lock" ]; then what="a file of $(stat -c %U -- "$lock")'s"
    elif ! { exec 9<"$lock"; } 2>/dev/null ||
        [ "$(stat -L -c %d:%i:%u /proc/self/fd/9)" != "$(stat -c %d:%i -- "$lock" 2>/dev/null):$(id -u)" ] ||
        [ ! -f /proc/self/fd/9 ]; then what="replaced while it was opened"
    elif [ "$(stat -L -c %h /proc/self/fd/9)" != 1 ]; then what="a file with other names (hard links)"
    fi
    why="is $what, not a lock of $user's own"
    if [ -z "$what" ] && build_folder_open_to_others /proc/self/fd/9 6; then
        why="can be opened by users other than $user (mode $(stat -L -c %a /proc/self/fd/9)), who could hold it and so refuse every run"
        what=open
    fi
    if [ -n "$what" ]; then
        local rm="rm --"
        [ -L "$lock" ] || [ ! -d "$lock" ] || rm="rm -r --"
        echo "$script: $folder/run.lock $why; remove it: $rm $folder/run.lock" >&2
        exit 1
    fi
    if ! flock -n 9; then
        holder="$(head -n 1 /proc/self/fd/9 2>/dev/null | tr -d '[:cntrl:]')"
        # Beside the folder in use, not inside it (BUILD_DIR=build/).
        while [[ "$other" == ?*/ ]]; do other="${other%/}"; done
        echo "$script: $BUILD_DIR is in use by ${holder:-another scripts/run or scripts/test (process unknown)}; stop that one first, or give this one a build folder of its own: ${asked_settings}BUILD_DIR=$(shell_word "$other-2") $asked_command" >&2
        exit 1
    fi
    echo "scripts/$script (process $$, started $(date '+%F %T') by $user)" >/proc/self/fd/9
}
