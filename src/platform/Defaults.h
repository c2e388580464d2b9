#pragma once
// User defaults of one domain, with a read-only managed layer on top (managed preferences).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace platform {

class Defaults {
public:
    virtual ~Defaults() = default;
    // The managed value when one is set, else the user's value; while a settings file cannot be
    // read for now, what it last held.
    virtual std::optional<nlohmann::json> get(const std::string& key) const = 0;
    // True when the user's layer holds the change (also when it already did); false when it could
    // not be stored (the settings file cannot be read or written for now, or is damaged and cannot
    // be moved aside): nothing changed.
    virtual bool set(const std::string& key, const nlohmann::json& value) = 0;
    virtual bool remove(const std::string& key) = 0;
    // Flushes to storage at once.
    virtual void synchronize() = 0;
    // True once every layer has been read (or found absent) at least once in this process, and
    // for good after that: false while every read so far has failed for now, when get() answers
    // only what the built-in defaults and this process's own writes say, not what the user chose.
    virtual bool hasBeenRead() const = 0;
};

Defaults& defaults();
std::shared_ptr<Defaults> setDefaults(std::shared_ptr<Defaults> d);
// JSON file per domain under the user's preferences folder; managed layer read from
// <root>/Library/Managed Preferences/<domain>.json.
std::shared_ptr<Defaults> makeFileDefaults(const std::string& domain);
std::shared_ptr<Defaults> makeMemoryDefaults();

// What the file defaults say about a settings file that was damaged or cannot be read for now:
// a line for the diagnostic log and, when a damaged file was moved aside, its new name (one
// report for each file moved); when a user's file has failed to read for some seconds, several
// reads over, its name (once a run: the user is told that their changes are not saved). A file
// that cannot be read for now is read again every few seconds on a timer of its own until it
// can, so a failure that lasts is found also where nothing else reads the settings.
struct DefaultsReport {
    std::string line;
    std::string movedTo;
    std::string unreadable;
};
// Where the reports go; their lines to standard error while none is set. Called on the thread
// that found it, no lock held.
void setDefaultsLog(std::function<void(const DefaultsReport& report)> sink);

// Test seams: reading or moving aside a settings file fails for the files named, as it would for
// a user without the permission or a process out of descriptors (root, who runs the tests, has
// every permission).
struct DefaultsFaults {
    // The errno the read fails with (EACCES, EMFILE, ...); 0: it reads as usual.
    std::function<int(const std::string& file)> readError;
    std::function<bool(const std::string& file)> unmovable;
};
void setDefaultsFaults(DefaultsFaults faults);

// In-memory defaults (tests); setManaged() plays the managed layer. Thread-safe.
class MemoryDefaults : public Defaults {
public:
    std::optional<nlohmann::json> get(const std::string& key) const override;
    // A null value removes the key, as with a file. Always stored.
    bool set(const std::string& key, const nlohmann::json& value) override;
    bool remove(const std::string& key) override;
    void synchronize() override {}
    bool hasBeenRead() const override { return true; }

    void setManaged(const std::string& key, const nlohmann::json& value);
    void removeManaged(const std::string& key);
    // The user's layer only.
    std::map<std::string, nlohmann::json> userValues() const;

private:
    mutable std::mutex m_;
    std::map<std::string, nlohmann::json> user_;
    std::map<std::string, nlohmann::json> managed_;
};

} // namespace platform
