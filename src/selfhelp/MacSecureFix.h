#pragma once
// The security baseline: ten settings checked against the provider's exceptions, the switched-off
// ones turned back on behind one administrator prompt, FileVault switched on with the user's own
// password and its recovery key handed to the provider.
//
// Every operation blocks (tools with time-outs up to 300 s, requests up to 20 s) and touches no
// shared state: call them off the main thread.
#include "main/MacAdmin.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace MacSecureFix {

struct State {
    enum class Kind {
        on,        // as the baseline wants it
        off,       // off, and can be switched on from here
        problem,   // off, and cannot be switched on from here; `text` says what to do
        excepted,  // not as the baseline wants, but the provider allows it; `text` is the reason
        unknown,   // the reading failed (tool missing, timed out, unreadable): neither on nor off
    };
    Kind kind = Kind::on;
    std::string text;
    bool isOn() const { return kind == Kind::on; }
    bool operator==(const State&) const = default;
};

struct Item {
    std::string id;
    std::string control;
    std::string label;
    State state;
    std::string detail;
    bool isOff() const { return state.kind == State::Kind::off; }
    bool isProblem() const { return state.kind == State::Kind::problem; }
};

struct FileVaultResult {
    bool ok = false;
    std::string recoveryKey;
    std::string message;
};

using Exceptions = std::map<std::string, std::string>;  // control -> reason

// What a software-update preference reads as.
enum class Pref { on, off, notSet, unreadable };

Exceptions exceptions(const std::optional<std::string>& key);
std::vector<Item> check(const Exceptions& exceptions);
// "" on success or when nothing needed switching, "cancelled", or a sentence for the user.
std::string turnOn(const std::vector<Item>& items);
bool fileVaultOn();
FileVaultResult enableFileVault(const std::string& user, const std::string& password);
bool escrow(const std::string& recoveryKey, const std::optional<std::string>& key);

// Pieces, for tests.
Pref updatePref(const std::string& preferenceKey);
std::string turnOnScript(const std::set<std::string>& ids);
std::string fileVaultPlist(const std::string& user, const std::string& password);
// Root's part (MacAdmin::run, its output's line feeds kept): its own checked copy of the
// handed-over credentials, fed to fdesetup.
std::string fileVaultScript(const MacAdmin::Handover& credentials);
std::string recoveryKeyFrom(const std::string& fdesetupOutput);
// Stands in for the waits between escrow attempts (tests move virtual time).
void setSleepForTests(std::function<void(double seconds)> sleep);

} // namespace MacSecureFix
