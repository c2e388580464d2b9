// Fixes proposed by the assistant: confirmed by the user, run as the user with zsh, their
// output shown and sent back as the next question.
#include "conversations/AssistantWindow.h"

#include "main/Kind.h"
#include "main/Shell.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"

namespace {

constexpr size_t outputLimit = 4000;

// The script's own private folder, holding its file (0600 from the first byte); both go when
// this does, however the run ended.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& text) : folder_("qvai-") {
        const std::string name = "qvai-" + platform::crypto::uuid().substr(0, 8) + ".sh";
        if (folder_.write(name, text)) path_ = folder_.file(name);
    }
    const std::string& path() const { return path_; }

private:
    platform::PrivateFolder folder_;
    std::string path_;
};

} // namespace

std::string AssistantWindow::runLocally(const std::string& script, double timeout) {
    std::string output;
    {
        ScriptFile file(platform::crlfToLf(script));
        if (file.path().empty()) return "The fix could not be written to disk.";
        Shell::Result r = Shell::run("/bin/zsh", {"-f", file.path()}, timeout, std::nullopt,
                                     std::map<std::string, std::string>{{"TERM", "dumb"}}, platform::OutputKeep::ends());
        output = r.out;
        if (!r.err.empty()) output += (r.out.empty() ? "" : "\n") + r.err;
        output = platform::trimWhitespace(output);
        if (r.timedOut) output += "\n(Stopped after two minutes.)";
        if (output.empty()) output = "It finished with exit code " + std::to_string(r.exit) + " and said nothing.";
    }
    if (platform::graphemeCount(output) > outputLimit) output = platform::graphemePrefix(output, outputLimit) + "\n… [cut]";
    return output;
}

void AssistantWindow::fixPressed(platform::Button& chip) {
    if (busy_) return;
    std::string label = chip.identifier.empty() ? chip.title : chip.identifier;
    std::string description = chip.toolTip;
    const auto& attached = chip.represented;
    if (!attached.is_object() || !attached.contains(scriptKey) || !attached[scriptKey].is_string()) return;
    std::string script = attached[scriptKey].get<std::string>();
    if (script.empty()) return;

    platform::Alert alert;
    alert.message = label + " · " + std::string(Kind::appName);
    alert.informative = description + "\n\nRun “" + label + "” now?";
    alert.buttons = {"Run it", "Cancel"};
    alert.activation = platform::AlertActivation::ActivateOnly;
    if (platform::runAlert(alert).button != platform::alertFirstButton) return;

    busy_ = true;
    send_->setEnabled(false);
    status_->setText("Running “" + label + "”…");
    std::weak_ptr<AssistantWindow> weak = weak_from_this();
    platform::dispatch().global().async([weak, script, label] {
        std::string output = runLocally(script);
        platform::dispatch().main().async([weak, output, label] {
            auto s = weak.lock();
            if (!s) return;
            s->busy_ = false;
            s->send_->setEnabled(true);
            s->line("This Mac", "Ran “" + label + "”:\n" + output, grey());
            s->ask("I pressed “" + label + "”. The result was:\n" + output);
        });
    });
}
