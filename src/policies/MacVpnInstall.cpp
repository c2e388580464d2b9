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
    if [ -f "$p" ] && [ -x "$p" ]; then
      if [ "$(head -c 2 "$p")" = "#!" ] || libs_ok "$p"; then
        if cp -L "$p" "$VBIN/$n" && chown "root:$QVGROUP" "$VBIN/$n" && chmod 755 "$VBIN/$n"; then return 0; fi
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
  cp -L "$2" "$VBIN/$n" || return 1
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
        if ! cp -L "$dep" "$L/$b"; then fail=1; break; fi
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
    if [ -f "$p" ] && [ -x "$p" ]; then
      if libs_ok "$p"; then
        copytool "$n" "$p"
        return 0
      fi
      if bundle_tool "$n" "$p" "$want"; then return 0; fi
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
    const std::string plist = dq(p.plistPath);
    auto tool = [&](const std::string& path) { return dq(p.toolRoot + path); };
    std::string s;
    s += "set -e\n";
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
    return "#!/bin/sh\n" + MacAdmin::withRootFolder(s);
}
