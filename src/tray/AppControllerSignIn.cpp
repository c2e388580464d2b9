// Obtaining the tray key (browser approval, deployment code) and giving it up.
#include "tray/AppController.h"
#include "tray/MacDrive.h"

#include "main/Api.h"
#include "main/Config.h"
#include "main/Keychain.h"
#include "main/Kind.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"

#include <algorithm>

namespace {

constexpr const char* kCheckServer = "Check the server address, then try again.";

} // namespace

// The computer's name as people see it, else the host name, else "Mac".
std::string AppController::deviceName() {
    auto& sys = platform::systemInfo();
    std::string name = sys.computerName();
    if (name.empty()) name = sys.hostName();
    return name.empty() ? "Mac" : name;
}

void AppController::signIn() {
    if (signingIn) return;
    if (Config::server().empty()) {
        chooseServer();
        return;
    }
    signingIn = true;
    std::weak_ptr<AppController> weak = weak_from_this();
    JsonDict body{{"kind", std::string(Kind::value)}, {"device", deviceName()}};
    Api::post("/qvpsa/tray/start", body, std::nullopt, [weak](int, std::optional<JsonDict> reply) {
        auto self = weak.lock();
        if (!self) return;
        if (!reply) {
            self->signingIn = false;
            self->alert("Could not start sign-in", kCheckServer);
            return;
        }
        if (!Json::asBool(*reply, "ok")) {
            self->signingIn = false;
            std::string error = Json::str(*reply, "error");
            self->alert("Could not start sign-in", error.empty() ? kCheckServer : error);
            return;
        }
        std::string approve = Json::str(*reply, "approve");
        self->open(approve);
        double deadline = platform::clock().now() + Config::signInTimeout;
        double every = std::max(std::min(Json::num(*reply, "every"), 10.0), 2.0);
        self->notify("approve", "Approve this Mac in your browser", "Code: " + Json::str(*reply, "code"), "", approve);
        self->collect(Json::str(*reply, "poll"), every, deadline);
    });
}

void AppController::collect(const std::string& poll, double every, double deadline) {
    if (platform::clock().now() > deadline) {
        signingIn = false;
        return;
    }
    std::weak_ptr<AppController> weak = weak_from_this();
    Api::post("/qvpsa/tray/collect", JsonDict{{"poll", poll}}, std::nullopt,
              [weak, poll, every, deadline](int, std::optional<JsonDict> reply) {
                  auto self = weak.lock();
                  if (!self) return;
                  std::string status = reply ? Json::str(*reply, "status") : "pending";
                  if (status == "ok" && Json::asBool(*reply, "ok") && !Json::str(*reply, "key").empty()) {
                      self->signingIn = false;
                      self->signedIn(*reply, "Signed in");
                  } else if (status == "refused") {
                      self->signingIn = false;
                      std::string error = Json::str(*reply, "error");
                      self->alert("Please use the Quorvell Support app",
                                  error.empty() ? "This account cannot use this app. Please use the Quorvell Support app."
                                                : error);
                  } else if (status == "pending") {
                      // The retry keeps the controller until it runs.
                      platform::dispatch().main().after(every, [self, poll, every, deadline] {
                          self->collect(poll, every, deadline);
                      });
                  } else {
                      // Any other answer, also an approval that carries no key, ends it quietly.
                      self->signingIn = false;
                  }
              });
}

void AppController::signedIn(const JsonDict& reply, const std::string& body) {
    std::string newKey = Json::str(reply, "key");
    setKey(newKey);
    Keychain::setKey(newKey);
    userName = Json::str(reply, "name");
    rebuildMenu();
    startPolling();
    startRmm();
    notify("signedin", std::string(Kind::appName), body, "", "");
}

void AppController::connect(const std::string& deployKey, bool silent) {
    if (signingIn) return;
    signingIn = true;
    std::weak_ptr<AppController> weak = weak_from_this();
    JsonDict body{{"key", deployKey}, {"device", deviceName()}, {"kind", std::string(Kind::value)}};
    Api::post("/qvpsa/tray/deploy", body, std::nullopt, [weak, silent](int, std::optional<JsonDict> reply) {
        auto self = weak.lock();
        if (!self) return;
        self->signingIn = false;
        if (reply && Json::asBool(*reply, "ok") && !Json::str(*reply, "key").empty()) {
            std::string name = Json::str(*reply, "name");
            self->signedIn(*reply, "Connected to " + (name.empty() ? std::string("Quorvell") : name));
            return;
        }
        if (silent) return;
        std::string error = reply ? Json::str(*reply, "error") : "";
        if (error.empty()) error = "Could not reach Quorvell. Check this Mac’s internet connection.";
        self->alert("That code was not accepted", error + " If the problem continues, call Quorvell.");
    });
}

void AppController::connectWithCode() {
    if (Config::server().empty()) {
        chooseServer();
        return;
    }
    platform::Alert a;
    a.message = "Connect with a code";
    a.informative = "Type the deployment code Quorvell gave you. This Mac connects to your organisation without "
                    "anyone signing in.";
    platform::AlertField field;
    field.placeholder = "Deployment code";
    field.width = 280;
    field.height = 24;
    field.focused = true;
    a.fields.push_back(field);
    a.buttons = {"Connect", "Cancel"};
    platform::AlertAnswer answer = platform::runAlert(a);
    if (answer.button != platform::alertFirstButton || answer.values.empty()) return;
    // A code that shows nothing (blank or zero-width characters only) is not sent.
    std::string code = platform::trimWhitespace(answer.values[0]);
    if (!platform::isBlankText(code)) connect(code, false);
}

void AppController::chooseServer() {
    platform::Alert a;
    a.message = "DA VEV address";
    a.informative = "The web address of DA VEV, for example " + std::string(Kind::defaultServer) + ".";
    platform::AlertField field;
    field.text = Config::server();
    field.width = 260;
    field.height = 24;
    a.fields.push_back(field);
    a.buttons = {"Save", "Cancel"};
    a.activation = platform::AlertActivation::ActivateOnly;
    platform::AlertAnswer answer = platform::runAlert(a);
    if (answer.button == platform::alertFirstButton && !answer.values.empty() && !Config::setServer(answer.values[0]))
        Config::tellNotSaved();
}

void AppController::signOut() {
    std::weak_ptr<AppController> weak = weak_from_this();
    features_.trayLock->requestSignOut([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->key_)
            Api::post("/qvpsa/tray/signout", JsonDict::object(), self->key_, [](int, std::optional<JsonDict>) {});
        self->forgetKey();
    });
}

void AppController::forgetKey() {
    setKey(std::nullopt);
    Keychain::setKey(std::nullopt);
    MacDrive::signOut();  // the drive's shared copy of the key goes with it
    features_.trayLock->reset();
    if (pollTimer_) pollTimer_->cancel();
    pollTimer_.reset();
    features_.rmm->stop();
    features_.screenTime->stop();
    features_.consent->stop();
    macUpdate.reset();
    features_.conversations->closeAll();
    assistantOn = false;
    rebuildMenu();
}
