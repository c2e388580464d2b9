#include "selfhelp/MacSpace.h"

#include "main/Shell.h"
#include "platform/Paths.h"
#include "platform/Ui.h"
#include "selfhelp/Strings.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace selfhelp;
using platform::Font;
using platform::FontWeight;
using platform::SystemColor;

namespace FreeSpace {

namespace {

struct Def {
    const char* key;
    const char* name;
    const char* sub;  // below the home folder
    bool clearable;
    const char* detail;
};

const Def kDefs[] = {
    {"caches", "App caches", "/Library/Caches", true, "Temporary files apps rebuild as needed."},
    {"logs", "Logs", "/Library/Logs", true, "Old diagnostic logs."},
    {"trash", "Trash", "/.Trash", true, "Items you've already deleted."},
    {"derived", "Xcode build junk", "/Library/Developer/Xcode/DerivedData", true, "Xcode rebuilds this automatically."},
    {"downloads", "Downloads", "/Downloads", false, "Shown for awareness — not cleared. Tidy it yourself if you like."},
};

bool existsNoFollow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int64_t measure(const std::string& path) {
    if (!existsNoFollow(path)) return 0;
    const auto kib = Shell::asInt("/usr/bin/du -sk " + Shell::quote(path) + " 2>/dev/null | /usr/bin/awk '{print $1}'");
    return kib ? *kib * 1024 : 0;
}

// Deletes every entry of the category folder; the folder stays.
void empty(const std::string& home, const std::string& sub) {
    const int fd = openBelowHome(home, sub);
    if (fd < 0) return;
    platform::removeContents(fd);
    ::close(fd);
}

std::vector<Category> scanIn(const std::string& home) {
    std::vector<Category> out;
    if (home.empty()) return out;
    for (const Def& d : kDefs) {
        const std::string path = home + d.sub;
        if (std::string(d.key) == "derived" && !existsNoFollow(path)) continue;
        Category c{d.key, d.name, measure(path), path, d.clearable, d.detail};
        if (c.bytes > 0) out.push_back(std::move(c));
    }
    return out;
}

} // namespace

// Opens `sub` ("/Library/Caches") below the home folder without following any link on the way.
int openBelowHome(const std::string& home, const std::string& sub) {
    int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : splitDropEmpty(sub, '/')) {
        if (fd < 0) return -1;
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

std::string usableHome() {
    std::string h = platform::home();
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (h.empty() || h[0] != '/' || h == "/") return "";
    struct stat st {};
    if (::stat(h.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    return h;
}

std::vector<Category> scan() { return scanIn(usableHome()); }

int64_t clear() {
    const std::string home = usableHome();
    if (home.empty()) return 0;
    int64_t total = 0;
    for (const auto& c : scanIn(home)) {
        if (!c.clearable) continue;
        for (const Def& d : kDefs)
            if (c.key == d.key) empty(home, d.sub);
        total += c.bytes;
    }
    Shell::sh("/usr/bin/osascript -e 'tell application \"Finder\" to empty trash' 2>/dev/null");
    return total;
}

std::string gb(int64_t bytes) {
    char buf[64];
    if (bytes >= 1073741824)
        std::snprintf(buf, sizeof buf, "%.1f GB", double(bytes) / 1073741824.0);
    else
        std::snprintf(buf, sizeof buf, "%.0f MB", double(bytes) / 1048576.0);
    return buf;
}

} // namespace FreeSpace

FreeSpaceWindow::FreeSpaceWindow()
    : ToolWindow({"Free up space", {560, 520}, {460, 380}, "Free up space", "Looking for space to free…"}) {}

std::shared_ptr<FreeSpaceWindow> FreeSpaceWindow::create() {
    std::shared_ptr<FreeSpaceWindow> w(new FreeSpaceWindow);
    w->clearButton_ = w->button("Clear safe items & empty Trash", &FreeSpaceWindow::clearAction, "\r");
    w->refreshButton_ = w->button("Rescan", &FreeSpaceWindow::rescan);
    w->buildFrame({w->clearButton_, w->refreshButton_});
    w->rescan();
    return w;
}

void FreeSpaceWindow::rescan() {
    if (busy_) return;
    busy_ = true;
    clearButton_->setEnabled(false);
    refreshButton_->setEnabled(false);
    setStatus("Looking for space to free…");
    clearStack();
    background([] { return FreeSpace::scan(); },
               [this](std::vector<FreeSpace::Category> cats) {
                   int64_t reclaimable = 0;
                   for (const auto& c : cats) {
                       if (c.clearable) reclaimable += c.bytes;
                       auto plate = card({{c.name + (c.clearable ? "" : "  (kept)"), Font::system(13, FontWeight::Semibold)},
                                          {c.detail, Font::system(11), secondaryColour(), true}},
                                         {3});
                       auto size = label({FreeSpace::gb(c.bytes), Font::system(13, FontWeight::Medium),
                                          c.clearable ? namedColour(SystemColor::Green) : secondaryColour()});
                       size->identifier = "size";
                       size->align = platform::TextAlign::Right;
                       size->setFrame({plate->frame().width - 12 - 100, 10, 100, 17});
                       size->autoresizing = platform::Resize::FlexMinX;
                       plate->addSubview(size);
                       append(plate);
                   }
                   if (reclaimable != 0) {
                       setStatus("About " + FreeSpace::gb(reclaimable) + " can be safely reclaimed.");
                       clearButton_->setEnabled(true);
                   } else {
                       setStatus("Nothing obvious to reclaim — you're already tidy.");
                   }
                   refreshButton_->setEnabled(true);
                   busy_ = false;
               });
}

void FreeSpaceWindow::clearAction() {
    if (busy_) return;
    platform::Alert a;
    a.message = "Clear safe items and empty the Trash?";
    a.informative =
        "This clears app caches, logs and build junk (apps rebuild these) and empties the Trash. Your documents and "
        "Downloads are not touched.";
    a.buttons = {"Clear", "Cancel"};
    a.activation = platform::AlertActivation::ActivateOnly;
    if (platform::runAlert(a).button != platform::alertFirstButton) return;
    busy_ = true;
    clearButton_->setEnabled(false);
    refreshButton_->setEnabled(false);
    setStatus("Clearing…");
    background([] { return FreeSpace::clear(); },
               [this](int64_t freed) {
                   busy_ = false;
                   const std::string line = "Freed about " + FreeSpace::gb(freed) + ".";
                   setStatus(line);
                   report("free_space", "Free up space", line);
                   rescan();
               });
}
