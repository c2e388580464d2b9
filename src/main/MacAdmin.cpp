#include "main/MacAdmin.h"

#include "platform/Crypto.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"

#include <unistd.h>

namespace MacAdmin {

// The script travels in the environment and AppleScript quotes it as one shell word, so it never
// appears on a command line and is never pasted into the AppleScript text.
Shell::Result run(const std::string& script, double timeout) {
    if (platform::systemInfo().euid() == 0) return Shell::run("/bin/sh", {"-c", script}, timeout);
    static const std::string kAppleScript =
        "set s to (system attribute \"QVADM_SCRIPT\")\n"
        "do shell script \"/bin/sh -c \" & (quoted form of s) with administrator privileges";
    return Shell::run("/usr/bin/osascript", {"-e", kAppleScript}, timeout, std::nullopt,
                      std::map<std::string, std::string>{{"QVADM_SCRIPT", script}, {"TERM", "dumb"}});
}

namespace {

// 32 random bytes in hex and a line break: what root strips again (tail -c +66).
constexpr size_t kSaltLength = 65;

// A literal of AppleScript, which knows \n in its strings.
std::string appleScriptLiteral(const std::string& text) {
    std::string out = "\"";
    for (char c : platform::appleScriptEscape(text)) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

} // namespace

std::optional<Handover> handOver(const platform::PrivateFolder& folder, const std::string& name,
                                 const std::string& data) {
    const std::string salt = platform::crypto::hex(platform::crypto::randomBytes(32)) + "\n";
    if (salt.size() != kSaltLength) return std::nullopt;
    const std::string bytes = salt + data;
    if (!folder.write(name, bytes)) return std::nullopt;
    Handover h;
    h.file = folder.file(name);
    h.sha256 = platform::crypto::sha256Hex(bytes);
    h.size = bytes.size();
    h.owner = static_cast<unsigned>(::geteuid());
    return h;
}

std::string takeFunction() {
    // The copy is read through one descriptor, and only a copy whose digest matches is used: a
    // swap between the check and the read, or of the folder on the way, yields bytes that are
    // refused. The size bounds what a swapped-in device could pour into root's folder. Root's
    // folder sits in a sticky folder, so the user cannot move it away either. QVROOTDIR starts
    // empty here so that nothing from the environment names root's folder.
    const std::string folder = Shell::quote(platform::path("/private/tmp") + "/qvroot.XXXXXXXX");
    return "QVROOTDIR=\n"
           "qv_copy() {\n"
           "  case \"$1\" in /*) ;; *) echo 'the handed-over file has no absolute path' >&2; return 1 ;; esac\n"
           "  case \"$2\" in *[!0-9a-f]*) echo 'the handed-over file has no valid digest' >&2; return 1 ;; esac\n"
           "  if [ \"${#2}\" -ne 64 ]; then echo 'the handed-over file has no valid digest' >&2; return 1; fi\n"
           "  case \"$3\" in ''|*[!0-9]*) echo 'the handed-over file has no valid size' >&2; return 1 ;; esac\n"
           "  case \"$4\" in ''|*[!a-z0-9-]*) echo 'root'\"'\"'s copy has no valid name' >&2; return 1 ;; esac\n"
           "  if [ -z \"$QVROOTDIR\" ]; then\n"
           "    QVROOTDIR=$(/usr/bin/mktemp -d " + folder + ") || { echo 'root could not make a private folder' >&2; return 1; }\n"
           "    trap '/bin/rm -rf \"$QVROOTDIR\"' EXIT\n"
           "    trap 'exit 129' HUP\n"
           "    trap 'exit 130' INT\n"
           "    trap 'exit 143' TERM\n"
           "  fi\n"
           "  if [ -z \"$(/usr/bin/find \"$1\" -prune -type f 2>/dev/null)\" ]; then\n"
           "    echo 'the handed-over file is not a plain file' >&2\n"
           "    return 1\n"
           "  fi\n"
           "  /usr/bin/head -c \"$3\" <\"$1\" >\"$QVROOTDIR/$4\" 2>/dev/null || { echo 'the handed-over file could not be read' >&2; return 1; }\n"
           "  QVSUM=$(/usr/bin/shasum -a 256 <\"$QVROOTDIR/$4\")\n"
           "  if [ \"${QVSUM%% *}\" != \"$2\" ]; then\n"
           "    /bin/rm -f \"$QVROOTDIR/$4\"\n"
           "    echo 'the handed-over file changed after it was written; it was not used' >&2\n"
           "    return 1\n"
           "  fi\n"
           "  QVCOPY=\"$QVROOTDIR/$4\"\n"
           "}\n"
           "qv_take() {\n"
           "  case \"$1\" in /*) ;; *) echo 'the handed-over file has no absolute path' >&2; return 1 ;; esac\n"
           "  case \"$4\" in ''|*[!0-9]*) echo 'the handed-over file has no valid owner' >&2; return 1 ;; esac\n"
           "  if [ -z \"$(/usr/bin/find \"$1\" -prune -type f -user \"$4\" 2>/dev/null)\" ]; then\n"
           "    echo 'the file was not handed over as the user'\"'\"'s own plain file' >&2\n"
           "    return 1\n"
           "  fi\n"
           "  qv_copy \"$1\" \"$2\" \"$3\" in || return 1\n"
           "  /usr/bin/tail -c +" + std::to_string(kSaltLength + 1) + " \"$QVROOTDIR/in\" >\"$QVROOTDIR/file\" || return 1\n"
           "  /bin/rm -f \"$QVROOTDIR/in\"\n"
           "  QVCOPY=\"$QVROOTDIR/file\"\n"
           "}\n";
}

std::string takeWords(const Handover& h) {
    return h.sha256 + " " + std::to_string(h.size) + " " + std::to_string(h.owner);
}

std::string takeAndRunAppleScript(const Handover& h, const std::string& then, const std::string& fileAttribute,
                                  const std::string& userAttribute, const std::string& passwordAttribute,
                                  bool passAccount) {
    const std::string program = "\n" + takeFunction() + "qv_take \"$1\" " + takeWords(h) + " || exit 1\n" + then;
    return "set u to (system attribute \"" + userAttribute + "\")\n"
           "set p to (system attribute \"" + passwordAttribute + "\")\n"
           "set s to (system attribute \"" + fileAttribute + "\")\n"
           "do shell script \"set -- \" & (quoted form of s)" +
           (passAccount ? " & \" \" & (quoted form of u)" : "") + " & " + appleScriptLiteral(program) +
           " with administrator privileges user name u password p";
}

} // namespace MacAdmin
