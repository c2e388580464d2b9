#pragma once
// Watches what root's text makes, at every step: stand-ins for the tools the text runs look at
// every file and folder under one tree before and after each call. As the text's own user they
// note any entry that someone besides its owner may change (a group or other write bit); when the
// test runs as root, a racer as nobody also tries to open every file there for writing and notes
// each it opened, and each folder it may write in. The shell opens a command's redirections
// before the command starts, so the stand-in of `cat > f` sees `f` as it was made, before any
// later step could narrow its mode; a file the shell makes with a builtin (`: > f`) is seen at
// the next call of a watched tool.
//
//     qvtest::Umask anyone(0);                                 // the worst umask a caller may pass on
//     qvtest::ModeWatch watch(dir + "/watch", root + "/Library");
//     runRootText(text, 30, {{"/bin/mkdir", watch.standIn("/bin/mkdir")}, {"/usr/sbin/chown", watch.standIn("", "chown")}});
//     EXPECT_EQ(watch.findings(), "");
#include "main/Shell.h"
#include "platform/CommandRunner.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

// This process's umask for a scope.
class Umask {
public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous_;
};

// Shapes `tree` as a system folder is: every folder 0755, no file writable by its group or others.
inline void shapeAsSystemTree(const std::string& tree) {
    namespace fs = std::filesystem;
    ::chmod(tree.c_str(), 0755);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        ::chmod(it->path().c_str(), S_ISDIR(st.st_mode) ? 0755 : (st.st_mode & 07755));
    }
}

class ModeWatch {
public:
    // Stand-ins, the watcher and what they note go in `folder`; `tree` need not be there yet.
    ModeWatch(std::string folder, std::string tree) : folder_(std::move(folder)), tree_(std::move(tree)) {
        platform::makeDirs(folder_, 0755);
        ::chmod(folder_.c_str(), 0755);
        write(folder_ + "/watch.pl", kWatcher, 0644);
        // The racer runs only when nobody can reach the tree's folder: a file beside the tree that
        // anyone may write is one nobody opens then.
        if (::geteuid() == 0) {
            const std::string probe = tree_ + ".reach";
            write(probe, "", 0666);
            platform::Command c;
            c.path = "/usr/bin/setpriv";
            c.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/perl", "-MFcntl", "-e",
                      "sysopen(my $h, $ARGV[0], O_WRONLY) or exit 1", probe};
            c.timeout = 30;
            racing_ = platform::makeRealCommandRunner()->run(c).exit == 0;
            ::unlink(probe.c_str());
        }
        if (!racing_)
            std::cout << "(no racer as nobody: the test does not run as root, or nobody cannot reach " << tree_ << ")\n";
    }

    // A stand-in, as one shell word, for `tool` (a path, or "" for a tool that does nothing here),
    // named `name` in the watch folder (the tool's own name when not given).
    std::string standIn(const std::string& tool, std::string name = "") {
        if (name.empty()) name = tool.substr(tool.rfind('/') + 1);
        const std::string said = Shell::quote(folder_ + "/found"), pl = Shell::quote(folder_ + "/watch.pl");
        std::string text = "#!/bin/sh\n"
                           "qv_watch() {\n"
                           "  printf '%s\\n' \"$1\" >>" + Shell::quote(folder_ + "/points") + "\n"
                           "  /usr/bin/perl " + pl + (racing_ ? " race" : " norace") + " \"$1\" " + Shell::quote(tree_) +
                           " </dev/null >>" + said + "\n";
        text += "}\n"
                "qv_watch 'before " + name + "'\n" +
                (tool.empty() ? std::string(":") : Shell::quote(tool) + " \"$@\"") + "\n"
                "qv_status=$?\n"
                "qv_watch 'after " + name + "'\n"
                "exit \"$qv_status\"\n";
        const std::string path = folder_ + "/" + name;
        write(path, text, 0755);
        return Shell::quote(path);
    }

    // What the watch found, a line each; "" when nothing.
    std::string findings() const { return read(folder_ + "/found"); }
    // Each point the watch looked at ("before cat", "after mkdir" …), in order.
    std::vector<std::string> points() const {
        std::vector<std::string> out;
        std::istringstream in(read(folder_ + "/points"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Whether nobody raced at each point (as root, with the tree's folder within nobody's reach).
    bool racing() const { return racing_; }

private:
    static void write(const std::string& path, const std::string& text, mode_t mode) {
        ::unlink(path.c_str());
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
    }
    static std::string read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // RACE ("race" or "norace") WHEN TREE: lists each entry with a group or other write bit;
    // with "race", a child as nobody then lists each file it could open for writing and each
    // folder it may write in.
    static constexpr const char* kWatcher = R"PL(use strict; use warnings; use Fcntl; use File::Find;
my ($race, $when, $tree) = @ARGV;
exit 0 unless -e $tree;
$| = 1;
no warnings 'File::Find';
sub walk { my $look = shift; find({ no_chdir => 1, wanted => sub { my @st = lstat $_ or return; $look->(@st) unless -l _ } }, $tree) }
walk(sub { printf "%s: %s is %04o\n", $when, $_, $_[2] & 07777 if $_[2] & 022 });
exit 0 unless $race eq "race";
my $pid = fork // die "no racer: $!\n";
if (!$pid) {
  $) = "65534 65534";
  $( = 65534;
  ($<, $>) = (65534, 65534);
  $< == 65534 && $> == 65534 && "$(" eq "65534 65534" && "$)" eq "65534 65534" or die "the racer is not nobody\n";
  walk(sub {
    if (-d _) { print "$when: nobody may write in $_\n" if -w _ }
    elsif (-f _ && sysopen(my $h, $_, O_WRONLY | O_NONBLOCK | O_NOFOLLOW)) { print "$when: nobody opened $_ for writing\n" }
  });
  exit 0;
}
waitpid $pid, 0;
$? == 0 or print "$when: the racer failed\n";
)PL";

    std::string folder_, tree_;
    bool racing_ = false;
};

} // namespace qvtest
