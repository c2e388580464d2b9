#pragma once
// Runs a shell script as root behind the administrator prompt (directly when already root), and
// hands files from this user to root so that root acts only on bytes the user can no longer change.
#include "main/Shell.h"
#include "platform/Paths.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace MacAdmin {

// Root's PATH, which root's shell starts with and root's text sets (and exports) again.
inline constexpr const char* kRootPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The whole environment root's shell starts with, either way it starts: PATH (kRootPath), HOME
// (root's own) and TERM=dumb; a caller adds only named values of its own. Nothing of this
// process's environment reaches it: a Mac's /bin/sh is bash, which takes exported functions
// (BASH_FUNC_*) and options (SHELLOPTS, BASHOPTS) from its environment before any line runs.
std::map<std::string, std::string> rootEnvironment();

// What root's shell prints before it runs any of root's text. A root part succeeds only when it
// ended with status 0 and this line came first (a shell that ran nothing printed nothing); run and
// runAppleScript hold to that and take the line off the output.
inline constexpr const char* kRunsLine = "qvroot: runs";

// How root's shell starts, either way (through osascript's `do shell script`, or /bin/sh directly
// when this process is root): from rootEnvironment() and the named values alone, with umask 022 and
// the working folder /, whatever this process's own are; it then says kRunsLine and runs root's
// text. The names of values handed to root's shell pass one check: the name of a variable, none of
// root's own (rootEnvironment()) and none of the attributes osascript itself reads. A name that
// fails it runs nothing and says why: run gives exit -1 and the line; takeAndRunAppleScript gives an
// AppleScript that runAppleScript answers the same way, without starting osascript.

// Runs `script` as root with /bin/sh: behind the administrator prompt (osascript's `do shell
// script`), or directly when this process is root. Through osascript the script and the values
// travel in osascript's environment, itself only what it needs, and reach root's shell as quoted
// words. `keepLineEndings`: osascript hands the output on with its line feeds (else `do shell
// script` turns them into carriage returns).
Shell::Result run(const std::string& script, double timeout = 120,
                  const std::map<std::string, std::string>& values = {}, bool keepLineEndings = false);

// The `do shell script` command that starts root's shell as run's starts it on `text`, an
// AppleScript expression of the script, with `after` joined on as it is (" with administrator
// privileges user name u password p"), for an AppleScript that runAppleScript runs.
std::string rootShellCommand(const std::string& text, const std::string& after);

// Runs an administrator AppleScript of takeAndRunAppleScript's (or rootShellCommand's) making.
// osascript's whole environment is `attributes` (the account, the password, the file, the values
// handed on) and the user's text encoding (__CF_USER_TEXT_ENCODING, when this process has one in
// the system's shape), which decodes them. The result is held to kRunsLine as run's is.
Shell::Result runAppleScript(const std::string& appleScript, const std::map<std::string, std::string>& attributes,
                             double timeout, platform::OutputKeep keep = {});

// A file this user's process wrote for root. Root takes it only as a copy in a folder of its own
// and only when the copy's digest is the one given here; the path is never opened by root again.
struct Handover {
    std::string file;    // the 0600 file in this user's private folder
    std::string sha256;  // of the file's bytes, lower-case hex
    uint64_t size = 0;   // the file's length in bytes; stays on this side (see readBound)
    unsigned owner = 0;  // the user id that wrote it
};

// Writes `data` as `name` in `folder` behind a line of random hex, so that the digest, which root
// sees on its command line, tells nothing about a short secret: two hand-overs of the same bytes
// have two digests. Nothing when it could not be written.
std::optional<Handover> handOver(const platform::PrivateFolder& folder, const std::string& name,
                                 const std::string& data);

// Where root makes its own folder: a fixed path in the sticky /private/tmp, named from nothing this
// user's side sets (no prefix from the tray's environment), so the user can neither choose nor
// move it. Tests map it to a temp folder on root's side of their stand-in.
inline constexpr const char* kRootFolderTemplate = "/private/tmp/qvroot.XXXXXXXX";
// How long root's check and copy of a handed-over file may take before root gives up on it
// (seconds).
inline constexpr int kCopySeconds = 120;

// What root reads of a file of `size` bytes at most: the size rounded up to a whole 4 KiB block,
// since anything on root's command line is readable by every local user and an exact size would
// tell a secret's length. The digest still pins the exact bytes.
uint64_t readBound(uint64_t size);

// The hand-over's arguments after the file for qv_copy_own_salted: `SHA256 BOUND UID`.
std::string handoverArguments(const Handover& h);

// Root's line, for a body of withRootFolder, that takes root's copy of `h` and leaves the
// copy's path in the shell variable `variable`, or ends root's part: `fileWord` is the file as
// one shell word (quoted, or a positional parameter).
std::string takeCopyLine(const std::string& variable, const std::string& fileWord, const Handover& h);

// How many copies one root text may take.
inline constexpr int kCopies = 4;

// Root's text (POSIX sh) around `body`. It first sets PATH to kRootPath (exported), unsets ENV,
// BASH_ENV and CDPATH and sets IFS to its default, whatever its shell started with: a tool that a
// body names without its path is the system's, and no shell that a body starts reads a file the
// user named. Then it makes root's folder (kRootFolderTemplate, 0700) and runs `body` in a child
// shell; the parent removes the folder when the child ends, whatever the child does (its own
// `trap … EXIT` or `exit` included); on HUP, INT or TERM it ends (129, 130, 143) as soon as the
// child has ended, and removes the folder too. In `body`, two functions copy a file and print the
// path of root's copy (take it with `X=$(…) || exit 1`):
//   qv_copy_own_salted FILE SHA256 BOUND UID — a hand-over (handOver): FILE is UID's own plain
//     file; the copy holds what follows the random line.
//   qv_copy_any_unsalted FILE SHA256 BOUND — bytes that are no secret (a program): FILE may be
//     anyone's plain file; the copy holds it all.
// Each looks at FILE's type and owner without following a link, then reads at most BOUND bytes
// through one descriptor that is opened without waiting and without following a link, and is
// refused unless it is a plain file (and UID's own); the copy counts only when the digest of what
// was read is SHA256. A FIFO or a device never holds root up, and the look, the open and the read
// together are given up after kCopySeconds (a stalled file system). They return non-zero with a
// line on standard error when anything is amiss; root never writes or removes anything at FILE's
// path. The copy program runs with an empty environment (/usr/bin/env -i).
//
// Who holds root's copies, and for how long (the feeders). Before the body runs, the parent makes,
// for each of at most kCopies copies, an empty slot file and a FIFO, and starts two feeders (its
// own children) that hold the slot read-only and wait to open the FIFO for writing. The copy
// program writes a copy into its slot only after it has removed the slot's name, so a copy never
// has a name: no time-out and no KILL leaves one behind. The path printed is the slot's FIFO: the
// first program that opens it wakes both feeders, the one that removes the FIFO's name hands it the
// whole copy and the other ends, so the path goes at that moment (read a copy once), and a feeder
// ended alone leaves its twin to do the same. Neither root's shell nor any program the body starts
// holds a descriptor on a copy: a program reading the path holds a pipe that only a feeder writes,
// so nothing the body runs, as root or as anyone else, can change what root reads next; programs of
// other users cannot open root's folder. A feeder still waiting is released through its FIFO, never
// by a signal: root's part marks its end and opens the FIFO, and a feeder woken then ends without
// writing. The parent releases them when it ends and waits for every feeder before it removes root's
// folder; a watcher of its own does the same, and removes the FIFOs' names, as soon as the parent
// has ended some other way (a KILL to it alone): no feeder stays after the parent, and no program
// of the body waits on a copy after it. A KILL to the parent may leave root's folder, with its empty
// slots, marks and FIFOs in it.
std::string withRootFolder(const std::string& body);

// AppleScript text for `osascript -e` (run it with runAppleScript), authenticated with the account
// and password read from the environment attributes `userAttribute` and `passwordAttribute`: root
// takes the file named by the attribute `fileAttribute` (qv_copy_own_salted) and then runs `then`,
// fixed shell text, with the copy's path in "$QVCOPY" and, with `passAccount`, the account as
// "$2". Root's shell starts from rootEnvironment() and the attributes named in `handOn`, as
// variables of the same names (a name the check above refuses gives the refusal instead). Of `h`
// only the digest, the read bound and the user id are part of the text; the file's path, the
// account and the values handed on reach root as quoted words.
std::string takeAndRunAppleScript(const Handover& h, const std::string& then, const std::string& fileAttribute,
                                  const std::string& userAttribute, const std::string& passwordAttribute,
                                  bool passAccount = false, const std::vector<std::string>& handOn = {});
} // namespace MacAdmin
