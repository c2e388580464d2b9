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

// 32 random bytes in hex and a line break: what root's copy leaves out again.
constexpr size_t kSaltLength = 65;
constexpr uint64_t kBlock = 4096;
// The descriptors that hold root's copies: 3 and the next kCopies - 1.
constexpr int kFirstCopyDescriptor = 3;

// A literal of AppleScript, which knows \n in its strings.
std::string appleScriptLiteral(const std::string& text) {
    std::string out = "\"";
    for (char c : platform::appleScriptEscape(text)) {
        if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\"";
}

// Root's copy: FILE SHA256 BOUND OWNER ("any" or a user id) SKIP SLOT. Perl is on every Mac
// (shasum is a Perl script). Under one alarm, whose default action ends it whatever it waits for,
// it looks at FILE's type and owner without following a link (nothing but a plain file is opened,
// unless one is swapped in the moment between), opens FILE once, without waiting (a FIFO) and
// without following a link, checks that descriptor's type and owner again, and reads at most
// BOUND bytes from it into the descriptor SLOT, leaving out the first SKIP. SLOT is a file that
// no longer has a name, so no byte of the copy is ever in the file system; it is left at its
// start, or empty when the copy does not count. No single quote: this is one quoted word of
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
open(my $place, "+<&=", $slot) or refuse("root has no place for its copy");
my @place = stat $place;
@place && -f _ && $place[3] == 0 && chmod(0600, $place) && truncate($place, 0) or refuse("root has no place for its copy");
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
sysseek($out, 0, 0) or refuse("root could not write its copy");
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
    // sits in a sticky folder: the user cannot move it. The subshell opens the descriptors that
    // will hold root's copies and removes their names at once: a copy never has a name, and goes
    // when the last process holding it ends, however root's part is stopped.
    std::string slots, names, taken;
    for (int fd = kFirstCopyDescriptor; fd < kFirstCopyDescriptor + kCopies; ++fd) {
        const std::string n = std::to_string(fd);
        slots += " " + n + "<>\"$QVROOTDIR/" + n + "\"";
        names += " \"$QVROOTDIR/" + n + "\"";
        taken += " " + n;
    }
    return std::string("PATH=") + kRootPath + "\n"
           "export PATH\n"
           "unset ENV BASH_ENV CDPATH\n"
           "IFS=' \t\n'\n"
           "QVROOTDIR=$(/usr/bin/mktemp -d " + Shell::quote(kRootFolderTemplate) +
           ") || { echo 'root could not make a private folder' >&2; exit 1; }\n"
           "readonly QVROOTDIR\n"
           "trap '/bin/rm -rf \"$QVROOTDIR\"' EXIT\n"
           "trap 'exit 129' HUP\n"
           "trap 'exit 130' INT\n"
           "trap 'exit 143' TERM\n"
           "(\n"
           "exec" + slots + "\n"
           "/bin/rm -f" + names + "\n"
           "qv_copy_checked() {\n"
           "  case \"$1\" in /*) ;; *) echo 'the handed-over file has no absolute path' >&2; return 1 ;; esac\n"
           "  case \"$2\" in *[!0-9a-f]*) echo 'the handed-over file has no valid digest' >&2; return 1 ;; esac\n"
           "  if [ \"${#2}\" -ne 64 ]; then echo 'the handed-over file has no valid digest' >&2; return 1; fi\n"
           "  case \"$3\" in ''|*[!0-9]*) echo 'the handed-over file has no valid size' >&2; return 1 ;; esac\n"
           "  qv_slot=\n"
           "  for qv_n in" + taken + "; do\n"
           "    if /bin/mkdir \"$QVROOTDIR/taken.$qv_n\" 2>/dev/null; then qv_slot=$qv_n; break; fi\n"
           "  done\n"
           "  if [ -z \"$qv_slot\" ]; then echo 'root has no place for another copy' >&2; return 1; fi\n"
           "  # shellcheck disable=SC2016\n"
           "  /usr/bin/env -i /usr/bin/perl -e '" + copyProgram() + "' -- \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" \"$qv_slot\" || {\n"
           "    [ \"$?\" -ne 142 ] || echo 'root'\"'\"'s copy did not end within " + std::to_string(kCopySeconds) +
           " seconds; it was not used' >&2\n"
           "    return 1\n"
           "  }\n"
           "  printf '/dev/fd/%s\\n' \"$qv_slot\"\n"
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
                                  bool passAccount) {
    const std::string program =
        "\n" + withRootFolder(takeCopyLine("QVCOPY", "\"$1\"", h) + then);
    return "set u to (system attribute \"" + userAttribute + "\")\n"
           "set p to (system attribute \"" + passwordAttribute + "\")\n"
           "set s to (system attribute \"" + fileAttribute + "\")\n"
           "do shell script \"set -- \" & (quoted form of s)" +
           (passAccount ? " & \" \" & (quoted form of u)" : "") + " & " + appleScriptLiteral(program) +
           " with administrator privileges user name u password p";
}

} // namespace MacAdmin
