#include "main/MacAdmin.h"

#include "platform/Crypto.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unistd.h>

namespace MacAdmin {

namespace {

// 32 random bytes in hex and a line break: what root's copy leaves out again.
constexpr size_t kSaltLength = 65;
constexpr uint64_t kBlock = 4096;

// A literal of AppleScript, which knows \n in its strings.
std::string appleScriptLiteral(const std::string& text) {
    std::string out = "\"";
    for (char c : platform::appleScriptEscape(text)) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// What root's /bin/sh -c runs first, either way it starts: root's own umask and working folder
// (the asking process's would make what root creates writable by others, and relative names land
// in a folder of the user's), then kRunsLine, then root's text (its first argument) with the
// arguments after it.
std::string start() {
    return std::string("umask 022; cd / || exit 1; qv_text=$1; shift; printf \"%s\\n\" \"") + kRunsLine +
           "\"; eval \"$qv_text\"";
}

// The attribute osascript itself reads: no value handed to root may take its name.
constexpr const char* kTextEncoding = "__CF_USER_TEXT_ENCODING";

bool nameOfAVariable(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The one check for the names of values handed to root's shell (see the header); `attributes` are
// the AppleScript's own. The line that refuses the first name that fails, or "".
std::string refusal(const std::vector<std::string>& names, const std::vector<std::string>& attributes) {
    const auto root = rootEnvironment();
    for (const auto& name : names) {
        if (!nameOfAVariable(name) || root.count(name) || name == kTextEncoding ||
            std::find(attributes.begin(), attributes.end(), name) != attributes.end())
            return "Could not start root's part: no value may be named \"" + name + "\"";
    }
    return "";
}

// How a refusal travels as an AppleScript: a comment, which runs nothing anywhere.
constexpr const char* kRefusedScript = "-- Could not start root's part: ";

Shell::Result refused(const std::string& line) { return Shell::Result{-1, "", line, false}; }

// The `do shell script` command that starts root's shell: /usr/bin/env -i with root's
// environment and each of `values` (a name and an AppleScript expression of its value), then
// /bin/sh running start() with the text (an AppleScript expression) and `after` (AppleScript
// joined on as it is).
std::string doShellScript(const std::vector<std::pair<std::string, std::string>>& values, const std::string& text,
                          const std::string& after) {
    std::string literal = "/usr/bin/env -i";
    for (const auto& [name, value] : rootEnvironment()) literal += " " + Shell::quote(name + "=" + value);
    std::string command = "do shell script ";
    for (const auto& [name, value] : values) {
        command += appleScriptLiteral(literal + " " + name + "=") + " & " + value + " & ";
        literal.clear();
    }
    return command + appleScriptLiteral(literal + " /bin/sh -c " + Shell::quote(start()) + " sh ") + " & " + text +
           after;
}

// The user's text encoding as the system sets it: three hex numbers, 0x…:0x…:0x….
bool textEncodingShape(const std::string& value) {
    size_t at = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0 && (at >= value.size() || value[at++] != ':')) return false;
        if (value.compare(at, 2, "0x") != 0) return false;
        at += 2;
        const size_t digits = at;
        while (at < value.size() && std::isxdigit(static_cast<unsigned char>(value[at])) && at - digits < 8) ++at;
        if (at == digits) return false;
    }
    return at == value.size();
}

// osascript's own environment: the attributes its AppleScript reads, and the text encoding that
// decodes them as it always did.
std::map<std::string, std::string> osascriptEnvironment(std::map<std::string, std::string> attributes) {
    if (const char* e = std::getenv(kTextEncoding); e && textEncodingShape(e)) attributes.emplace(kTextEncoding, e);
    return attributes;
}

// A root part that ended with status 0 counts only when root's shell said first that it runs.
Shell::Result heldToItsStart(Shell::Result r) {
    const std::string line = kRunsLine;
    bool ran = false;
    if (r.out.compare(0, line.size(), line) == 0 &&
        (r.out.size() == line.size() || r.out[line.size()] == '\n' || r.out[line.size()] == '\r')) {
        ran = true;
        r.out.erase(0, std::min(r.out.size(), line.size() + 1));
    }
    if (r.exit == 0 && !r.timedOut && !ran) {
        r.exit = 1;
        r.err += std::string(r.err.empty() || r.err.back() == '\n' ? "" : "\n") + "root's shell ran none of its text";
    }
    return r;
}

// Root's copy: FILE SHA256 BOUND OWNER ("any" or a user id) SKIP SLOT. Perl is on every Mac
// (shasum is a Perl script). Under one alarm, whose default action ends it whatever it waits for,
// it looks at FILE's type and owner without following a link (nothing but a plain file is opened,
// unless one is swapped in the moment between), opens FILE once, without waiting (a FIFO) and
// without following a link, checks that descriptor's type and owner again, and reads at most
// BOUND bytes from it into the slot file SLOT, leaving out the first SKIP. It removes SLOT's name
// before it writes a byte there, so no byte of the copy is ever in the file system. A copy that
// does not count is never handed on: its FIFO's path is not printed, and the slot is not taken
// again. A refusal empties the slot; the alarm ends the program where it is, and may leave part
// of the copy in the slot until root's part ends. No single quote: this is one quoted word of
// root's shell.
std::string copyProgram() {
    return "alarm " + std::to_string(kCopySeconds) + ";\n" + R"PL(use strict; use warnings; use Fcntl; use Digest::SHA;
my ($file, $sum, $bound, $owner, $skip, $slot) = @ARGV;
my $out;
sub refuse { truncate $out, 0 if $out; print STDERR "$_[0]\n"; exit 1 }
my $notOwn = $owner eq "any" ? "the handed-over file is not a plain file" : "the file was not handed over as the user\x27s own plain file";
my @st = lstat $file;
@st && -f _ && ($owner eq "any" || $st[4] == $owner) or refuse($notOwn);
sysopen(my $in, $file, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY) or refuse("the handed-over file could not be read");
@st = stat $in;
@st && -f _ && ($owner eq "any" || $st[4] == $owner) or refuse($notOwn);
sysopen(my $place, $slot, O_RDWR | O_NOFOLLOW | O_NOCTTY) or refuse("root has no place for its copy");
my @place = stat $place;
@place && -f _ && $place[3] == 1 && $place[4] == $> && unlink($slot) && chmod(0600, $place) && truncate($place, 0) or refuse("root has no place for its copy");
$out = $place;
my $sha = Digest::SHA->new(256);
my $at = 0;
while ($at < $bound) {
  my $buf;
  my $n = sysread $in, $buf, ($bound - $at < 65536 ? $bound - $at : 65536);
  defined $n or refuse("the handed-over file could not be read");
  last unless $n;
  $sha->add($buf);
  for (my $from = $skip > $at ? $skip - $at : 0; $from < $n;) {
    my $put = syswrite $out, $buf, $n - $from, $from;
    $put or refuse("root could not write its copy");
    $from += $put;
  }
  $at += $n;
}
$sha->hexdigest eq $sum or refuse("the handed-over file changed after it was written; it was not used");
)PL";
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

uint64_t readBound(uint64_t size) { return size == 0 ? kBlock : (size + kBlock - 1) / kBlock * kBlock; }

std::string handoverArguments(const Handover& h) {
    return h.sha256 + " " + std::to_string(readBound(h.size)) + " " + std::to_string(h.owner);
}

std::string takeCopyLine(const std::string& variable, const std::string& fileWord, const Handover& h) {
    return variable + "=$(qv_copy_own_salted " + fileWord + " " + handoverArguments(h) + ") || exit 1\n";
}

std::string withRootFolder(const std::string& body) {
    // The environment first: a tool a body names without its path is the system's, and no shell
    // a body starts reads a file the asking user named. The body runs in a subshell, so neither
    // its traps nor its exit reach the parent, which removes root's folder; and the subshell is
    // not the parent's last command, so no shell runs it in the parent's place. Root's folder
    // sits in a sticky folder: the user cannot move it. The parent starts the slots' feeders
    // before the body, so they are its own children, ended and waited for on every way out but a
    // KILL (which ends them with everything else of root's group). It ends them with KILL: a
    // feeder just forked may still have the parent's trap for TERM, which would take a TERM and
    // leave the wait for the feeder without end. A feeder holds its slot on its standard input
    // and waits to open the slot's FIFO; once a reader has opened it, it removes the FIFO's name
    // and becomes cat.
    std::string slots;
    for (int n = 1; n <= kCopies; ++n) slots += " " + std::to_string(n);
    return std::string("PATH=") + kRootPath + "\n"
           "export PATH\n"
           "unset ENV BASH_ENV CDPATH\n"
           "IFS=' \t\n'\n"
           "QVROOTDIR=$(/usr/bin/mktemp -d " + Shell::quote(kRootFolderTemplate) +
           ") || { echo 'root could not make a private folder' >&2; exit 1; }\n"
           "readonly QVROOTDIR\n"
           "QVFEEDERS=\n"
           "trap 'kill -s KILL $QVFEEDERS 2>/dev/null; wait; /bin/rm -rf \"$QVROOTDIR\"' EXIT\n"
           "trap 'exit 129' HUP\n"
           "trap 'exit 130' INT\n"
           "trap 'exit 143' TERM\n"
           "for qv_n in" + slots + "; do\n"
           "  : >\"$QVROOTDIR/$qv_n\" && /usr/bin/mkfifo -m 600 \"$QVROOTDIR/copy.$qv_n\" || exit 1\n"
           "  exec 3<\"$QVROOTDIR/$qv_n\"\n"
           "  # shellcheck disable=SC2094 # (the FIFO's name goes once a reader has it open)\n"
           "  { /bin/rm -f \"$QVROOTDIR/copy.$qv_n\"; exec /bin/cat; } <&3 3<&- >\"$QVROOTDIR/copy.$qv_n\" &\n"
           "  QVFEEDERS=\"$QVFEEDERS $!\"\n"
           "done\n"
           "exec 3<&-\n"
           "(\n"
           "qv_copy_checked() {\n"
           "  case \"$1\" in /*) ;; *) echo 'the handed-over file has no absolute path' >&2; return 1 ;; esac\n"
           "  case \"$2\" in *[!0-9a-f]*) echo 'the handed-over file has no valid digest' >&2; return 1 ;; esac\n"
           "  if [ \"${#2}\" -ne 64 ]; then echo 'the handed-over file has no valid digest' >&2; return 1; fi\n"
           "  case \"$3\" in ''|*[!0-9]*) echo 'the handed-over file has no valid size' >&2; return 1 ;; esac\n"
           "  qv_slot=\n"
           "  for qv_n in" + slots + "; do\n"
           "    if /bin/mkdir \"$QVROOTDIR/taken.$qv_n\" 2>/dev/null; then qv_slot=$qv_n; break; fi\n"
           "  done\n"
           "  if [ -z \"$qv_slot\" ]; then echo 'root has no place for another copy' >&2; return 1; fi\n"
           "  # shellcheck disable=SC2016\n"
           "  /usr/bin/env -i /usr/bin/perl -e '" + copyProgram() + "' -- \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" \"$QVROOTDIR/$qv_slot\" || {\n"
           "    [ \"$?\" -ne 142 ] || echo 'root'\"'\"'s copy did not end within " + std::to_string(kCopySeconds) +
           " seconds; it was not used' >&2\n"
           "    return 1\n"
           "  }\n"
           "  printf '%s\\n' \"$QVROOTDIR/copy.$qv_slot\"\n"
           "}\n"
           "# shellcheck disable=SC2317 # (when the caller's text does not use it)\n"
           "qv_copy_own_salted() {\n"
           "  case \"$4\" in ''|*[!0-9]*) echo 'the handed-over file has no valid owner' >&2; return 1 ;; esac\n"
           "  qv_copy_checked \"$1\" \"$2\" \"$3\" \"$4\" " + std::to_string(kSaltLength) + "\n"
           "}\n"
           "# shellcheck disable=SC2317\n"
           "qv_copy_any_unsalted() {\n"
           "  qv_copy_checked \"$1\" \"$2\" \"$3\" any 0\n"
           "}\n" +
           body +
           (body.empty() || body.back() == '\n' ? "" : "\n") +
           ")\n"
           "exit \"$?\"\n";
}

std::string takeAndRunAppleScript(const Handover& h, const std::string& then, const std::string& fileAttribute,
                                  const std::string& userAttribute, const std::string& passwordAttribute,
                                  bool passAccount, const std::vector<std::string>& handOn) {
    if (const std::string line = refusal(handOn, {fileAttribute, userAttribute, passwordAttribute}); !line.empty())
        return "-- " + line;
    const std::string program = withRootFolder(takeCopyLine("QVCOPY", "\"$1\"", h) + then);
    std::string script = "set u to (system attribute \"" + userAttribute + "\")\n"
                         "set p to (system attribute \"" + passwordAttribute + "\")\n"
                         "set s to (system attribute \"" + fileAttribute + "\")\n";
    std::vector<std::pair<std::string, std::string>> values;
    for (size_t i = 0; i < handOn.size(); ++i) {
        const std::string v = "v" + std::to_string(i + 1);
        script += "set " + v + " to (system attribute \"" + handOn[i] + "\")\n";
        values.emplace_back(handOn[i], "(quoted form of " + v + ")");
    }
    return script +
           doShellScript(values, appleScriptLiteral(Shell::quote(program)) + " & \" \" & (quoted form of s)",
                         std::string(passAccount ? " & \" \" & (quoted form of u)" : "") +
                             " with administrator privileges user name u password p");
}

std::string rootShellCommand(const std::string& text, const std::string& after) {
    return doShellScript({}, text, after);
}

std::map<std::string, std::string> rootEnvironment() {
    return {{"PATH", kRootPath}, {"HOME", "/var/root"}, {"TERM", "dumb"}};
}

Shell::Result run(const std::string& script, double timeout, const std::map<std::string, std::string>& values,
                  bool keepLineEndings) {
    std::vector<std::string> names;
    for (const auto& entry : values) names.push_back(entry.first);
    if (const std::string line = refusal(names, {"QVADM_SCRIPT"}); !line.empty()) return refused(line);
    if (platform::systemInfo().euid() == 0) {
        auto environment = values;
        const auto root = rootEnvironment();
        environment.insert(root.begin(), root.end());
        return heldToItsStart(Shell::runInEnvironment("/bin/sh", {"-c", start(), "sh", script}, timeout, environment));
    }
    // The script and the values travel in osascript's environment and AppleScript quotes each as
    // one shell word, so none is pasted into the AppleScript text.
    std::string appleScript = "set s to (system attribute \"QVADM_SCRIPT\")\n";
    std::vector<std::pair<std::string, std::string>> words;
    std::map<std::string, std::string> attributes{{"QVADM_SCRIPT", script}};
    for (const auto& [name, value] : values) {
        const std::string v = "v" + std::to_string(words.size() + 1);
        appleScript += "set " + v + " to (system attribute \"" + name + "\")\n";
        words.emplace_back(name, "(quoted form of " + v + ")");
        attributes.emplace(name, value);
    }
    appleScript += doShellScript(words, "(quoted form of s)",
                                 std::string(" with administrator privileges") +
                                     (keepLineEndings ? " without altering line endings" : ""));
    return runAppleScript(appleScript, attributes, timeout);
}

Shell::Result runAppleScript(const std::string& appleScript, const std::map<std::string, std::string>& attributes,
                             double timeout, platform::OutputKeep keep) {
    if (appleScript.rfind(kRefusedScript, 0) == 0) return refused(appleScript.substr(3));
    return heldToItsStart(Shell::runInEnvironment("/usr/bin/osascript", {"-e", appleScript}, timeout,
                                                  osascriptEnvironment(attributes), keep));
}

} // namespace MacAdmin
