// What rides on every applied status reply besides the notifications: the staff edition's
// call reminders, lunch message and SLA alerts, the restart request and the low-disk warning,
// and the customer edition's sign-in reminder.
#include "tray/AppController.h"

#include "inventory/MacFacts.h"
#include "main/Brand.h"
#include "main/Config.h"
#include "main/Kind.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <unicode/udat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::dec;

int64_t nowSeconds() { return static_cast<int64_t>(std::floor(platform::clock().now())); }

// The current day in the Mac's time zone, "yyyy-MM-dd".
std::string today() {
    ::tzset();
    time_t t = static_cast<time_t>(nowSeconds());
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// "EEEE HH:mm": the weekday's name in the current locale and the time in the current zone.
std::string weekdayAndTime(int64_t epoch) {
    // ICU's C interface (the C++ one imports class data, which cannot be loaded on first call).
    static const UChar pattern[] = u"EEEE HH:mm";
    static const UChar utc[] = u"UTC";
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UDateFormat, decltype(&udat_close)> format(
        udat_open(UDAT_PATTERN, UDAT_PATTERN, nullptr, utc, 3, pattern, 10, &status), &udat_close);
    if (U_FAILURE(status)) return AppController::hhmm(epoch);
    // The zone as the C library reads it (as for every other time the tray shows), applied as
    // an offset: ICU would keep the zone it found first.
    ::tzset();
    time_t t = static_cast<time_t>(epoch);
    struct tm tm {};
    localtime_r(&t, &tm);
    UChar out[128];
    int32_t length = udat_format(format.get(), (static_cast<UDate>(epoch) + static_cast<UDate>(tm.tm_gmtoff)) * 1000.0,
                                 out, 128, nullptr, &status);
    if (U_FAILURE(status) || length > 128) return "";
    return platform::fromUtf16(std::u16string_view(out, static_cast<size_t>(length)));
}

constexpr double distantFuture = std::numeric_limits<double>::infinity();

} // namespace

// ---- staff alerts ---------------------------------------------------------------------------

void AppController::handleReminders(const std::vector<JsonDict>& reminders) {
    for (const auto& r : reminders) {
        int64_t id = Json::asInt(r, "id");
        if (!seen.reminders.insert(id).second) continue;
        std::string body = Json::str(r, "name");
        if (std::string phone = Json::str(r, "phone"); !phone.empty()) body += " · " + phone;
        std::string footer;
        if (std::string ref = Json::str(r, "ref"); !ref.empty()) footer = "Ticket " + ref;
        if (int64_t at = Json::asInt(r, "at"); at >= 1) footer += (footer.empty() ? "at " : " · at ") + hhmm(at);
        if (Config::option(Config::popupRemindersKey))
            notify("callremind-" + dec(id), "Call this person", body, footer, Json::str(r, "url"));
    }
}

void AppController::handleLunchAlert(const std::string& text) {
    if (text.empty()) return;
    std::string day = today();
    if (seen.lunchAlertDay == day) return;
    seen.lunchAlertDay = day;
    notify("lunch-" + day, "Quorvell lunch procedure", text, "Lunch is 12–2pm — clock out and back in on time", "");
}

void AppController::handleTicketSla(const std::vector<JsonDict>& list) {
    const int64_t now = nowSeconds();
    for (const auto& t : list) {
        const std::string id = Json::idStr(t, "id");
        const std::string number = Json::str(t, "number");
        const std::string url = Json::str(t, "url");
        std::string footer = Json::str(t, "subject");
        if (std::string client = Json::str(t, "client"); !client.empty()) footer += " · " + client;

        if (Json::asBool(t, "needsResponse")) {
            int64_t deadline = Json::asInt(t, "responseDeadline");
            int64_t m = Json::asInt(t, "responseMins");
            if (m < 1) m = 15;
            if (deadline > 0 && now >= deadline && slaAlerted.insert("resp:" + id).second)
                notify("respq-" + id, "Client still waiting", number + " · " + dec(m) + " min first-response passed", footer,
                       url);
        }
        int64_t due = Json::asInt(t, "slaDue");
        if (due > 0) {
            int64_t w = Json::asInt(t, "slaWarnMins");
            if (w < 1) w = 5;
            if (due - now <= w * 60) {
                std::string kind = Json::str(t, "slaKind") == "resolve" ? "resolution" : "response";
                bool before = now < due;
                if (slaAlerted.insert("sla:" + id + ":" + dec(due) + ":" + (before ? "s" : "b")).second) {
                    if (before)
                        notify("sla-" + id, "SLA breaching soon", number + " · " + kind + " SLA due " + hhmm(due), footer, url);
                    else
                        notify("sla-" + id, "SLA breached", number + " · " + kind + " SLA overdue", footer, url);
                }
            }
        }
    }
    if (slaAlerted.size() > 500) slaAlerted.clear();
}

// ---- restart request ------------------------------------------------------------------------

std::optional<JsonDict> AppController::readRestartRequest() {
    // Any local user can write the shared folder: only a regular file of at most 64 KiB is read.
    // O_NOFOLLOW turns a symlink away; O_NONBLOCK keeps a FIFO from blocking the main thread.
    const std::string file = platform::path(restartRequestPath);
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string data;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= restartRequestLimit;
    if (ok) {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            data.append(buf, static_cast<size_t>(n));
            if (data.size() > static_cast<size_t>(restartRequestLimit)) {
                ok = false;  // grew while being read
                break;
            }
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return Json::parseObject(data);
}

void AppController::checkRestartRequest() {
    if (restartAsking || platform::clock().now() < nextRestartAsk) return;
    auto request = readRestartRequest();
    if (!request) return;
    const int64_t now = nowSeconds();
    const int64_t created = Json::asInt(*request, "created");
    const int64_t deadline = Json::asInt(*request, "deadline");
    if (created <= 0 || now >= deadline) return;
    if (auto boot = MacFacts::bootTime(); boot && *boot > created + 60) return;

    restartAsking = true;
    const double hours = double(deadline - now) / 3600.0;
    platform::Alert a;
    a.message = "Your Mac needs to restart to finish updates";
    a.informative = "Quorvell has installed updates that keep this Mac secure. Save your work and restart now, or choose "
                    "a better time. It will restart automatically by " +
                    weekdayAndTime(deadline) + ".";
    std::vector<int> delays = {0};
    a.buttons = {"Restart now"};
    if (hours > 1.2) {
        a.buttons.push_back("In 1 hour");
        delays.push_back(1);
    }
    if (hours > 4.2) {
        a.buttons.push_back("In 4 hours");
        delays.push_back(4);
    }
    platform::AlertAnswer answer = platform::runAlert(a);
    restartAsking = false;

    size_t index = static_cast<size_t>(answer.button - platform::alertFirstButton);
    int delay = index < delays.size() ? delays[index] : 1;
    if (delay == 0) {
        Shell::sh(restartLine);
        nextRestartAsk = double(now + 600);
    } else {
        nextRestartAsk = double(now + int64_t(delay) * 3600);
    }
}

// ---- low disk -------------------------------------------------------------------------------

void AppController::checkDiskSpace() {
    auto volume = MacFacts::system().startupVolume();
    if (!volume || !volume->totalBytes || !volume->availableBytes || *volume->totalBytes <= 0) return;
    const double available = *volume->availableBytes;
    const bool low = available < 8e9 || available / *volume->totalBytes < 0.08;
    const int64_t gb = available > 0 ? static_cast<int64_t>(std::floor(available / 1e9)) : 0;
    const int64_t old = lowDiskGB;
    lowDiskGB = low ? gb : 0;
    if (low) {
        std::string day = today();
        if (day != lowDiskWarnedOn) {
            lowDiskWarnedOn = day;
            notify("low-disk", "Low disk space",
                   "Only " + dec(gb) + " GB free on this Mac. Use the Quorvell menu → Fix a problem → Clear temporary "
                                       "files, or ask us for help.",
                   "", "");
        }
    }
    if ((old > 0) != (lowDiskGB > 0)) rebuildMenu();
}

// ---- sign-in reminder -----------------------------------------------------------------------

void AppController::applySignInPrompt(const std::optional<JsonDict>& prompt) {
    if (prompt && Json::asBool(*prompt, "show") && Kind::isCustomer) {
        const double first = double(std::clamp<int64_t>(Json::asInt(*prompt, "first"), 10, 3600));
        spEvery = double(std::clamp<int64_t>(Json::asInt(*prompt, "every"), 300, 86400));
        std::string title = Json::str(*prompt, "title");
        spTitle = title.empty() ? "Please sign in" : title;
        spMessage = Json::str(*prompt, "message");
        if (!spShow || spNext == distantFuture) spNext = std::max(spStarted + first, platform::clock().now() + 5);
        spShow = true;
        if (!spTimer_) {
            std::weak_ptr<AppController> weak = weak_from_this();
            auto& d = platform::dispatch();
            spTimer_ = d.timer(d.main(), 5, 5, [weak] {
                if (auto self = weak.lock()) self->signInPromptTick();
            });
        }
        return;
    }
    spShow = false;
    spNext = distantFuture;
    if (spTimer_) spTimer_->cancel();
    spTimer_.reset();
}

void AppController::signInPromptTick() {
    const double now = platform::clock().now();
    if (!spShow || !key_ || now < spNext) return;
    if (spAlertOpen) return;
    spNext = now + spEvery;
    if (signingIn) return;

    spAlertOpen = true;
    platform::Alert a;
    a.message = spTitle;
    a.informative = spMessage;
    a.buttons = {"Sign in now", "Later"};
    platform::AlertAnswer answer = platform::runAlert(a);
    if (answer.button == platform::alertFirstButton) signIn();
    spAlertOpen = false;
}
