#pragma once
// Runs a shell script as root behind the administrator prompt (directly when already root), and
// hands files from this user to root so that root acts only on bytes the user can no longer change.
#include "main/Shell.h"
#include "platform/Paths.h"

#include <cstdint>
#include <optional>
#include <string>

namespace MacAdmin {
Shell::Result run(const std::string& script, double timeout = 120);

// A file this user's process wrote for root. Root takes it only as a copy in a folder of its own
// and only when the copy's digest is the one given here; the path is never opened by root again.
struct Handover {
    std::string file;    // the 0600 file in this user's private folder
    std::string sha256;  // of the file's bytes, lower-case hex
    uint64_t size = 0;   // the file's length in bytes
    unsigned owner = 0;  // the user id that wrote it
};

// Writes `data` as `name` in `folder` behind a line of random hex, so that the digest, which root
// sees on its command line, tells nothing about a short secret. Nothing when it could not be written.
std::optional<Handover> handOver(const platform::PrivateFolder& folder, const std::string& name,
                                 const std::string& data);

// Shell text (POSIX sh) for root that defines `qv_take FILE SHA256 SIZE UID`. It makes a folder only
// root can enter, copies FILE into it through one descriptor when FILE is UID's own plain file
// (at most SIZE bytes), checks the copy's digest, and leaves the handed-over bytes in "$QVCOPY".
// Root's folder goes when the shell ends. Returns non-zero, with a line on standard error, when
// anything is amiss. Root never writes or removes anything at FILE's path.
// It also defines `qv_copy FILE SHA256 SIZE NAME`, the same for bytes that are no secret and
// carry no random line (a program): FILE may be anyone's plain file, the copy is root's folder's
// NAME (lower-case letters, digits, '-'), left in "$QVCOPY" only when its digest is SHA256.
std::string takeFunction();

// The words `SHA256 SIZE UID` for a handover, for root's `set --` line or its environment.
std::string takeWords(const Handover& h);

// AppleScript text for `osascript -e`, authenticated with the account and password read from the
// environment attributes `userAttribute` and `passwordAttribute`: root takes the file named by the
// attribute `fileAttribute` (qv_take) and then runs `then`, fixed shell text, with the copy at
// "$QVCOPY" and, with `passAccount`, the account as "$2". Of `h` only the digest, the size and
// the user id are part of the text; the file's path and the account reach root as quoted words.
std::string takeAndRunAppleScript(const Handover& h, const std::string& then, const std::string& fileAttribute,
                                  const std::string& userAttribute, const std::string& passwordAttribute,
                                  bool passAccount = false);
} // namespace MacAdmin
