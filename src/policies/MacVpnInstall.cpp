// What the tray installs through one administrator prompt so that a root launchd job can run
// the tunnel: the VPN folder and its control files, root-owned copies of the tunnel tools, the
// reconcile script and the launchd property list. The script is built from fixed pieces;
// outside text travels only inside quoted here-documents, and the configuration in a file.
#include "main/MacAdmin.h"
#include "main/Shell.h"
#include "platform/Text.h"
#include "policies/MacVpn.h"

namespace {

std::string dq(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Root takes a tool, or a library a tool loads, only from where no one but root and the
// administrators (who could approve this prompt themselves) can change it: the file and every
// folder on its way, the targets of its links too, belong to root or to a member of `admin`, only
// root's or the administrators' group may write them, and no ACL entry lets anyone else change
// them (deny entries only take rights away). Since no one else can change them, root may then
// read and copy them by path. Each program perl asks (dsmemberutil, ls) has a few seconds to
// answer: a directory service that hangs would hold root's install with it, and no answer is
// "not an administrator". Perl exits 0 with the file's path without links; 1 with one line on
// stderr saying why root does not take it; 2, saying nothing, when the path leads to no plain
// file (a name is missing, a folder on the way is not one, links go round or cannot be read).
// A folder above QVTOP (a test's root) is not checked. No single quote: this is one quoted word
// of root's shell.
const char* kTrusted = R"PL(use strict; use warnings; use Cwd (); use POSIX ();
my ($path, $top, $group) = @ARGV;
my $wait = 5;
sub refuse { print STDERR "$_[0]\n"; exit 1 }
sub user { my $n = getpwuid $_[0]; defined $n ? $n : "user $_[0]" }
$top = "" if $top eq "/";
if ($top ne "") { $top = Cwd::abs_path($top); defined $top or exit 2 }
my $admins = getgrnam $group;
# What a program prints and its exit status; nothing when it gives no answer within $wait seconds.
sub ask {
  my $pid = open(my $from, "-|");
  defined $pid or refuse("root could not run $_[0]");
  if (!$pid) {
    open STDERR, ">", "/dev/null";
    exec(@_) or POSIX::_exit(127);
  }
  my ($said, $status);
  eval {
    local $SIG{ALRM} = sub { die "late\n" };
    alarm $wait;
    $said = do { local $/; <$from> };
    close $from;
    $status = $?;
    alarm 0;
    1;
  } and return ($said, $status);
  alarm 0;
  # Only a child not yet waited for is ended: its number cannot have gone to another process.
  if (waitpid($pid, POSIX::WNOHANG()) == 0) { kill "KILL", $pid; waitpid $pid, 0 }
  close $from;
  return;
}
# 1 for a member of the administrators group, 0 for anyone else, -1 when dsmemberutil did not say.
my %admin = (0 => 1);
sub admin {
  my $uid = shift;
  return $admin{$uid} if exists $admin{$uid};
  my ($said) = ask("/usr/bin/dsmemberutil", "checkmembership", "-u", $uid, "-G", $group);
  return $admin{$uid} = !defined $said ? -1 : $said =~ /^user is a member of the group$/m ? 1 : 0;
}
# What an ACL entry may allow without letting anyone change the file or folder.
my %reads = map { $_ => 1 } qw(read list execute search readattr readextattr readsecurity synchronize
  file_inherit directory_inherit limit_inherit only_inherit);
sub check {
  my ($p, $mode, $uid, $gid) = @_;
  return if index("$top/", "$p/") == 0 && $p ne $top;
  my $shown = $p eq "" ? "/" : $p;
  my $why = "so the VPN\x27s root job does not use it";
  my $owner = user($uid);
  admin($uid) > 0 or refuse("$shown belongs to $owner, " .
    ($admin{$uid} < 0 ? "whom dsmemberutil did not confirm as an administrator in time" : "who is not an administrator") . ", $why");
  return if ($mode & 0170000) == 0120000;
  refuse("$shown (owner $owner) can be changed by anyone, $why") if $mode & 002;
  if ($mode & 020 && $gid != 0 && !(defined $admins && $gid == $admins)) {
    my $g = getgrgid $gid;
    refuse("$shown (owner $owner) can be changed by the group " . (defined $g ? $g : $gid) . ", $why");
  }
  # ls -lde: the file on one line, then one line for each ACL entry, such as
  # " 0: user:alice inherited allow add_file,add_subdirectory".
  my ($listed, $status) = ask("/bin/ls", "-lde", $shown);
  my $unread = "root could not read who may change $shown, $why";
  defined $listed && $status == 0 or refuse($unread);
  my ($line, @entries) = split /\n/, $listed;
  defined $line or refuse($unread);
  for (@entries) {
    my ($kind, $name, $how, $rights) = /\A \d+: (user|group):(.+?)(?: inherited)? (allow|deny) ([a-z_,]*)\z/ or refuse($unread);
    next if $how eq "deny" || !grep { !$reads{$_} } split /,/, $rights;
    if ($kind eq "user") {
      my $id = getpwnam $name;
      next if defined $id && admin($id) > 0;
    } else {
      my $id = getgrnam $name;
      next if defined $id && ($id == 0 || (defined $admins && $id == $admins));
    }
    refuse("$shown (owner $owner) can be changed by " . ($kind eq "group" ? "the group " : "") . "$name through its ACL, $why");
  }
}
$path =~ m{\A/} or exit 2;
my @left = grep { length } split m{/}, $path;
my $at = "";
my @st = lstat "/" or exit 2;
check("", @st[2, 4, 5]);
my $links = 0;
while (@left) {
  my $c = shift @left;
  next if $c eq ".";
  if ($c eq "..") { $at =~ s{/[^/]*\z}{}; next }
  $c =~ /\n/ and refuse("a name on the way to $path has a line break, so the VPN\x27s root job does not use it");
  my $p = "$at/$c";
  @st = lstat $p or exit 2;
  check($p, @st[2, 4, 5]);
  my $type = $st[2] & 0170000;
  if ($type == 0120000) {
    ++$links <= 32 or exit 2;
    my $to = readlink $p;
    defined $to or exit 2;
    $at = "" if $to =~ m{\A/};
    unshift @left, grep { length } split m{/}, $to;
    next;
  }
  $type == (@left ? 0040000 : 0100000) or exit 2;
  $at = $p;
}
print "$at\n";
)PL";

// The file behind $1 in QVTAKEN when root may take it (kTrusted); 1 when there is none; a
// refusal ends root's part with its line.
std::string takeFunction() {
    return std::string("take() {\n"
                       "  # shellcheck disable=SC2016\n"
                       "  QVTAKEN=$(/usr/bin/env -i /usr/bin/perl -e '") +
           kTrusted +
           "' -- \"$1\" \"$QVTOP\" \"$QVADMIN\") && return 0\n"
           "  [ \"$?\" -eq 2 ] && return 1\n"
           "  exit 1\n"
           "}\n";
}

const char* kTools = R"QV(VBIN="$BASE/bin"
libs_ok() {
  otool -L "$1" 2>/dev/null | awk 'NR > 1 { print $1 }' | while read -r l; do
    case "$l" in /usr/lib/*|/System/*) ;; *) exit 1 ;; esac
  done
}
copytool() {
  n="$1"
  shift
  for p in "$@"; do
    if [ -f "$p" ] && [ -x "$p" ] && take "$p"; then
      if [ "$(head -c 2 "$QVTAKEN")" = "#!" ] || libs_ok "$QVTAKEN"; then
        if cp "$QVTAKEN" "$VBIN/$n" && chown "root:$QVGROUP" "$VBIN/$n" && chmod 755 "$VBIN/$n"; then return 0; fi
      fi
      echo "--- $(date) not using $p as root: it loads a library from a folder users can change" >>"$BASE/wg.log"
    fi
  done
  return 0
}
bundle_tool() {
  n="$1"
  L="$VBIN/lib"
  Q="$VBIN/.queue"
  D="$VBIN/.deps"
  mkdir -p "$L" || return 1
  cp "$2" "$VBIN/$n" || return 1
  echo "$VBIN/$n" >"$Q"
  i=1
  while f=$(sed -n "${i}p" "$Q") && [ -n "$f" ]; do
    otool -L "$f" 2>/dev/null | awk 'NR > 1 { print $1 }' >"$D"
    fail=0
    while read -r dep; do
      case "$dep" in
        /usr/lib/*|/System/*|@executable_path/*) continue ;;
        /*) ;;
        *)
          echo "--- $(date) $n: cannot bundle $dep (needed by $f)" >>"$BASE/wg.log"
          fail=1
          break
          ;;
      esac
      b=$(basename "$dep")
      if [ ! -e "$L/$b" ]; then
        if ! take "$dep" || ! cp "$QVTAKEN" "$L/$b"; then fail=1; break; fi
        install_name_tool -id "@executable_path/lib/$b" "$L/$b" 2>/dev/null || true
        echo "$L/$b" >>"$Q"
      fi
      if ! install_name_tool -change "$dep" "@executable_path/lib/$b" "$f"; then fail=1; break; fi
    done <"$D"
    if [ "$fail" = 1 ]; then
      rm -f "$Q" "$D"
      return 1
    fi
    i=$((i + 1))
  done
  rm -f "$Q" "$D"
  for f in "$L"/* "$VBIN/$n"; do
    if [ -f "$f" ]; then codesign --force -s - "$f" >/dev/null 2>&1 || true; fi
  done
  chown -R "root:$QVGROUP" "$VBIN"
  chmod -R go-w "$VBIN"
  "$VBIN/$n" --version 2>&1 | grep -qF "$3"
}
provide() {
  n="$1"
  want="$2"
  shift 2
  for p in "$@"; do
    if [ -f "$p" ] && [ -x "$p" ] && take "$p"; then
      if libs_ok "$QVTAKEN"; then
        copytool "$n" "$QVTAKEN"
        return 0
      fi
      if bundle_tool "$n" "$QVTAKEN" "$want"; then return 0; fi
      rm -f "$VBIN/$n"
      echo "--- $(date) $n not set up: $p could not be bundled safely to run as root" >>"$BASE/wg.log"
    fi
  done
  return 0
}
rm -rf "$VBIN"
mkdir -p "$VBIN"
chown "root:$QVGROUP" "$VBIN"
chmod 755 "$VBIN"
)QV";

} // namespace

std::string MacVpn::launchdPlist(const std::string& label, const std::string& base) {
    const std::string b = platform::xmlEscape(base);
    std::string p;
    p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    p += "<plist version=\"1.0\"><dict>\n";
    p += "  <key>Label</key><string>" + platform::xmlEscape(label) + "</string>\n";
    p += "  <key>ProgramArguments</key><array><string>/bin/sh</string><string>" + b + "/reconcile.sh</string></array>\n";
    p += "  <key>RunAtLoad</key><true/>\n";
    p += "  <key>StartInterval</key><integer>10</integer>\n";
    p += "  <key>WatchPaths</key><array><string>" + b + "/state</string><string>" + b + "/qvvpn.conf</string></array>\n";
    p += "  <!-- wg-quick leaves wireguard-go running in the background: keep it when a run ends, or the tunnel falls every few seconds -->\n";
    p += "  <key>AbandonProcessGroup</key><true/>\n";
    p += "  <key>StandardErrorPath</key><string>" + b + "/daemon.log</string>\n";
    p += "</dict></plist>";
    return p;
}

std::string MacVpn::installScript(const InstallParams& p) {
    return "#!/bin/sh\n" + MacAdmin::withRootFolder(installBody(p));
}

std::string MacVpn::installBody(const InstallParams& p) {
    const std::string plist = dq(p.plistPath);
    auto tool = [&](const std::string& path) { return dq(p.toolRoot + path); };
    std::string s;
    s += "set -e\n";
    // No one but root can change a folder or file made here, from its first byte, whatever umask
    // root's shell came with.
    s += "umask 022\n";
    s += "BASE=" + dq(p.base) + "\n";
    s += "mkdir -p \"$BASE\"\n";
    // The private key is never readable by others, not even for a moment, and never on a command
    // line: it comes in a 0600 file of the tray's private folder. Root reads that file only into a
    // folder of its own and uses its copy only when the digest matches; it neither moves nor
    // deletes anything at the path the user's folder gives.
    s += "umask 077\n";
    s += MacAdmin::takeCopyLine("QVCONF", dq(p.config.file), p.config);
    s += "cat \"$QVCONF\" > \"$BASE/qvvpn.conf\"\n";
    s += "chmod 600 \"$BASE/qvvpn.conf\"\n";
    s += "umask 022\n";
    s += "printf '%s' " + Shell::quote(p.type) + " > \"$BASE/type\"\n";
    s += "cat > \"$BASE/reconcile.sh\" <<'QVREC'\n" + p.reconcile + "\nQVREC\n";
    s += "QVGROUP=" + Shell::quote(p.rootGroup) + "\n";
    s += "chown \"root:$QVGROUP\" \"$BASE\" \"$BASE/reconcile.sh\"\n";
    s += "chmod 755 \"$BASE\" \"$BASE/reconcile.sh\"\n";
    s += "QVTOP=" + dq(p.toolRoot) + "\n";
    s += "QVADMIN='admin'\n";
    s += takeFunction();
    s += kTools;
    s += "copytool wg " + tool("/opt/homebrew/bin/wg") + " " + tool("/usr/local/bin/wg") + "\n";
    s += "copytool wireguard-go " + tool("/opt/homebrew/bin/wireguard-go") + " " + tool("/usr/local/bin/wireguard-go") + "\n";
    s += "provide bash \"GNU bash\" " + tool("/opt/homebrew/bin/bash") + " " + tool("/usr/local/bin/bash") + "\n";
    s += "copytool wg-quick " + tool("/opt/homebrew/bin/wg-quick") + " " + tool("/usr/local/bin/wg-quick") + "\n";
    s += "if [ -e \"$VBIN/wg-quick\" ]; then\n"
         "  if [ -x \"$VBIN/bash\" ]; then\n"
         "    sed -i '' \"1s|^#!.*|#!$VBIN/bash|\" \"$VBIN/wg-quick\"\n"
         "  else\n"
         "    rm -f \"$VBIN/wg-quick\"\n"
         "    echo \"--- $(date) wg-quick not set up: no bash 4+ that is safe to run as root\" >>\"$BASE/wg.log\"\n"
         "  fi\n"
         "fi\n";
    s += "provide openvpn OpenVPN " + tool("/opt/homebrew/sbin/openvpn") + " " + tool("/usr/local/sbin/openvpn") + " " +
         tool("/opt/homebrew/opt/openvpn/sbin/openvpn") + "\n";
    s += "sysctl -n kern.boottime | awk '{ for (i = 1; i <= NF; i++) if ($i == \"sec\") { print $(i + 2); exit } }' | "
         "tr -d ',' > \"$BASE/bootid\"\n";
    s += "printf 'up' > \"$BASE/state\"\n";
    s += std::string("printf '%s' '") + (p.alwaysOn ? "1" : "0") + "' > \"$BASE/alwayson\"\n";
    s += "rm -f \"$BASE/upboot\"\n";
    s += "QVUSER=\"$(stat -f%Su /dev/console 2>/dev/null)\"\n";
    s += "if [ -n \"$QVUSER\" ] && [ \"$QVUSER\" != \"root\" ]; then\n"
         "  chown \"$QVUSER\" \"$BASE/state\" \"$BASE/alwayson\" \"$BASE/qvvpn.conf\" 2>/dev/null\n"
         "fi\n";
    s += "chmod 644 \"$BASE/state\" \"$BASE/alwayson\"\n";
    s += "chmod 600 \"$BASE/qvvpn.conf\"\n";
    s += "cat > " + plist + " <<'QVPL'\n" + launchdPlist(p.label, p.base) + "\nQVPL\n";
    s += "chown \"root:$QVGROUP\" " + plist + "\n";
    s += "chmod 644 " + plist + "\n";
    s += "launchctl bootout system " + plist + " 2>/dev/null || true\n";
    s += "launchctl bootstrap system " + plist + "\n";
    return s;
}
