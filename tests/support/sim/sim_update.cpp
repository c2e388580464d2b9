// The simulator offers a newer build of the app from the second tray status on: a bundle signed
// with the test update key, served from the simulator with its checksum. A build that pins no
// update key (the default) downloads it and refuses it at the signature check; the running copy
// stays as it is.
#include "platform/Crypto.h"
#include "support/UpdateBundles.h"
#include "support/sim/Sim.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

// Newer than the version the editions carry; an edition that has moved past it ignores the offer.
constexpr const char* kOfferedVersion = "1.38.0";

// Made in $TMPDIR (scripts/run gives the simulator a folder of its own), signed with the key at
// $QV_SIM_UPDATE_KEY when set (a copy the simulator can read wherever the sources are), else with
// the test key in the sources.
std::string signedBundleZip() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/qv-sim-update-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        qvsim::say("update bundle could not be made: no temporary folder in " + dir.substr(0, dir.rfind('/')));
        return {};
    }
    const char* key = std::getenv("QV_SIM_UPDATE_KEY");
    std::string zip;
    try {
        const std::string app = qvtest::makeBundle(dir, "Quorvell", kOfferedVersion,
                                                   "#!/bin/sh\necho 'simulated update " + std::string(kOfferedVersion) +
                                                       "'\n");
        qvtest::signBundle(app, key && key[0] == '/' ? key : "test-signing-key.pem");
        zip = qvtest::zipFolder(dir);
    } catch (const std::exception& e) {
        qvsim::say(std::string("update bundle could not be made: ") + e.what());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return zip;
}

qvsim::Feature update("update", [](qvsim::Sim& sim) {
    auto zip = std::make_shared<const std::string>(signedBundleZip());
    if (zip->empty()) return;
    const std::string path = std::string("/downloads/Quorvell-") + kOfferedVersion + ".zip";
    const std::string sum = platform::crypto::sha256Hex(*zip);
    sim.handle("GET", path, "update bundle " + std::string(kOfferedVersion) + " (" + std::to_string(zip->size()) + " bytes)",
               [zip](const RecordedRequest&) { return FakeReply::raw(*zip, "application/zip"); });
    const std::string url = sim.base() + path;
    sim.addStatusPart([url, sum](nlohmann::json& reply, int n) {
        if (n < 2) return;
        reply["app"]["mac"] = {{"version", kOfferedVersion}, {"url", url}, {"sha256", sum}};
    });
});

} // namespace
