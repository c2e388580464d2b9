// The process entry: one executable, five roles chosen from the arguments.
#include "app/Composition.h"
#include "app/Entry.h"
#include "main/Kind.h"
#include "main/RemoteLog.h"
#include "webfilter/MacDnsProxy.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/LibraryLog.h"
#include "platform/Memory.h"
#include "platform/Ui.h"
#include "rmm/Rmm.h"
#include "tray/AppController.h"
#include "zelmora/Zelmora.h"
#include "zelmora/ZelmoraController.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>


int main(int argc, char** argv) {
    // A peer that goes away while we write to it (a DNS-over-HTTPS server resetting the
    // connection, a child closing its pipe) is an error to handle, never the end of any role.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    Entry::Choice choice = Entry::chooseMode(args);
    switch (choice.mode) {
    case Entry::Mode::DnsProxy:
        MacDnsProxy::runDaemon();
        return 0;
    case Entry::Mode::DnsGuard:
        MacDnsProxy::runGuard();
        return 0;
    case Entry::Mode::ZmService:
        platform::setNoMainLoop();
        Zelmora::shared().runService();
        return 0;
    case Entry::Mode::ZmSetup: {
        platform::setNoMainLoop();
        std::string report = Entry::setupReport(Zelmora::shared().setupHeadless(choice.code));
        std::fputs(report.c_str(), stderr);
        return report == "OK\n" ? 0 : 1;
    }
    case Entry::Mode::MenuBar:
        // Remote support's pictures and media buffers are megabytes each: mapped for themselves,
        // they go back to the system when freed instead of staying in the heap after a session.
        platform::mapLargeBlocks(256 * 1024);
        // The tray's own threads seldom allocate at once; the media threads' leftovers stay few.
        platform::limitHeaps(2);
        // The media libraries' own warnings belong in the diagnostic log, not among the lines
        // of the interface.
        platform::setLibraryLog([](const std::string& line) { RemoteLog::write("library: " + line); });
        // A damaged settings file moved aside is worth a line where support looks.
        platform::setDefaultsLog([](const std::string& line) { RemoteLog::write("settings: " + line); });
        if (Kind::isZelmora) {
            // Kept for the life of the process: the application holds its delegate weakly.
            static std::shared_ptr<ZelmoraController> controller = std::make_shared<ZelmoraController>();
            platform::ui().setActivationPolicy(platform::ActivationPolicy::Accessory);
            platform::dispatch().main().async([] { controller->applicationDidFinishLaunching(); });
            platform::dispatch().runMainLoop();
            return 0;
        }
        {
            // Kept for the life of the process: the application holds its delegate weakly.
            static std::shared_ptr<AppController> controller =
                std::make_shared<AppController>(app::shippedFeatures(app::makeAgent()));
            platform::ui().setActivationPolicy(platform::ActivationPolicy::Accessory);
            platform::dispatch().main().async([] { controller->applicationDidFinishLaunching(); });
            platform::dispatch().runMainLoop();
            return 0;
        }
    }
    return 0;
}
