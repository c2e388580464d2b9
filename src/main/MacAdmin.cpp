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
// Root's text frame holds each released FIFO on descriptor 5 + its slot's number.
static_assert(kCopies >= 1 && kCopies <= 4, "a slot's FIFO is held on one descriptor from 6 to 9");

// `text` with each "@NAME@" of `holes` replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& holes) {
    for (const auto& [name, value] : holes) {
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    }
    return text;
}

// ---- how root's shell starts ----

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

// A literal of AppleScript, which knows \n in its strings.
std::string appleScriptLiteral(const std::string& text) {
    std::string out = "\"";
    for (char c : platform::appleScriptEscape(text)) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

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

// ---- root's copy of a handed-over file ----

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
constexpr const char* kCopyProgram = R"PL(use strict; use warnings; use Fcntl; use Digest::SHA;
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

// ---- root's text frame (see withRootFolder in the header) ----

// The holes: @PATH@, @IFS@, @FOLDER@ (the template), @SLOTS@ ("1 2 …"), @SALT@, @COPYSECONDS@,
// @COPY@ (the copy program) and @BODY@. The parent holds "life" on descriptor 4, its only writer,
// and "held" on 5, as every feeder (and a feeder's cat) does: a reader of "life" sees its end once
// the parent has ended, however it ended, and one of "held" once the parent and every feeder have.
// qv_release runs in a subshell whose descriptor 5 reads "held"; it holds each FIFO still there on
// descriptor 5 + its slot until every feeder has ended, so that a feeder still on its way into its
// open finds a reader too. The body's subshell is not the parent's last command, so no shell runs
// it in the parent's place.
constexpr const char* kFrame = R"SH(PATH=@PATH@
export PATH
unset ENV BASH_ENV CDPATH
IFS=@IFS@
QVROOTDIR=$(/usr/bin/mktemp -d @FOLDER@) || { echo 'root could not make a private folder' >&2; exit 1; }
readonly QVROOTDIR
qv_make() {
  set -- "$QVROOTDIR/life" "$QVROOTDIR/held"
  for qv_n in @SLOTS@; do
    : >"$QVROOTDIR/$qv_n" || return 1
    set -- "$@" "$QVROOTDIR/copy.$qv_n"
  done
  /usr/bin/mkfifo -m 600 "$@"
}
if ! qv_make; then /bin/rm -rf "$QVROOTDIR"; exit 1; fi
exec 4<>"$QVROOTDIR/life" 5<>"$QVROOTDIR/held"
qv_release() {
  trap '' HUP INT TERM
  : >"$QVROOTDIR/end"
  qv_gone=$1
  set --
  for qv_n in @SLOTS@; do
    if [ -p "$QVROOTDIR/copy.$qv_n" ]; then
      eval "exec $((qv_n + 5))<>\"\$QVROOTDIR/copy.$qv_n\""
      set -- "$@" "$QVROOTDIR/copy.$qv_n"
    fi
  done
  [ -z "$qv_gone" ] || [ "$#" -eq 0 ] || /bin/rm -f "$@"
  while read -r _; do :; done <&5
}
# shellcheck disable=SC2317 # (the EXIT trap runs it)
qv_end() {
  (exec 4<&- 5<"$QVROOTDIR/held"; qv_release) &
  exec 4<&- 5<&-
  wait
  /bin/rm -rf "$QVROOTDIR"
}
trap qv_end EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
for qv_n in @SLOTS@; do
  exec 3<"$QVROOTDIR/$qv_n"
  for _ in 1 2; do
    # shellcheck disable=SC2094 # (the FIFO's name goes once a reader has it open)
    { trap '' HUP INT TERM; [ ! -e "$QVROOTDIR/end" ] && /bin/rm "$QVROOTDIR/copy.$qv_n" && exec /bin/cat; } \
      <&3 3<&- 4<&- 2>/dev/null >"$QVROOTDIR/copy.$qv_n" &
  done
done
exec 3<&-
(
  trap '' HUP INT TERM
  exec 3<"$QVROOTDIR/life" 5<"$QVROOTDIR/held" 4<&-
  while read -r _; do :; done <&3
  [ -e "$QVROOTDIR/end" ] || qv_release gone
) &
(
exec 4<&- 5<&-
qv_copy_checked() {
  case "$1" in /*) ;; *) echo 'the handed-over file has no absolute path' >&2; return 1 ;; esac
  case "$2" in *[!0-9a-f]*) echo 'the handed-over file has no valid digest' >&2; return 1 ;; esac
  if [ "${#2}" -ne 64 ]; then echo 'the handed-over file has no valid digest' >&2; return 1; fi
  case "$3" in ''|*[!0-9]*) echo 'the handed-over file has no valid size' >&2; return 1 ;; esac
  qv_slot=
  for qv_n in @SLOTS@; do
    if /bin/mkdir "$QVROOTDIR/taken.$qv_n" 2>/dev/null; then qv_slot=$qv_n; break; fi
  done
  if [ -z "$qv_slot" ]; then echo 'root has no place for another copy' >&2; return 1; fi
  # shellcheck disable=SC2016
  /usr/bin/env -i /usr/bin/perl -e 'alarm @COPYSECONDS@;
@COPY@' -- "$1" "$2" "$3" "$4" "$5" "$QVROOTDIR/$qv_slot" || {
    [ "$?" -ne 142 ] || echo 'root'"'"'s copy did not end within @COPYSECONDS@ seconds; it was not used' >&2
    return 1
  }
  printf '%s\n' "$QVROOTDIR/copy.$qv_slot"
}
# shellcheck disable=SC2317 # (when the caller's text does not use it)
qv_copy_own_salted() {
  case "$4" in ''|*[!0-9]*) echo 'the handed-over file has no valid owner' >&2; return 1 ;; esac
  qv_copy_checked "$1" "$2" "$3" "$4" @SALT@
}
# shellcheck disable=SC2317
qv_copy_any_unsalted() {
  qv_copy_checked "$1" "$2" "$3" any 0
}
@BODY@)
exit "$?"
)SH";

} // namespace

// ---- how root's shell starts ----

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

std::string rootShellCommand(const std::string& text, const std::string& after) {
    return doShellScript({}, text, after);
}

Shell::Result runAppleScript(const std::string& appleScript, const std::map<std::string, std::string>& attributes,
                             double timeout, platform::OutputKeep keep) {
    if (appleScript.rfind(kRefusedScript, 0) == 0) return refused(appleScript.substr(3));
    return heldToItsStart(Shell::runInEnvironment("/usr/bin/osascript", {"-e", appleScript}, timeout,
                                                  osascriptEnvironment(attributes), keep));
}

// ---- the hand-over ----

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

// ---- root's text frame ----

std::string withRootFolder(const std::string& body) {
    std::string slots;
    for (int n = 1; n <= kCopies; ++n) slots += (n > 1 ? " " : "") + std::to_string(n);
    // The body last: nothing in it is taken for a hole.
    return filled(filled(kFrame, {{"@PATH@", kRootPath},
                                  {"@IFS@", "' \t\n'"},
                                  {"@FOLDER@", Shell::quote(kRootFolderTemplate)},
                                  {"@SLOTS@", slots},
                                  {"@SALT@", std::to_string(kSaltLength)},
                                  {"@COPYSECONDS@", std::to_string(kCopySeconds)},
                                  {"@COPY@", kCopyProgram}}),
                  {{"@BODY@", body + (body.empty() || body.back() == '\n' ? "" : "\n")}});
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

} // namespace MacAdmin
