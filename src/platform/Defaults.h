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
    // The managed value when one is set, else the user's value.
    virtual std::optional<nlohmann::json> get(const std::string& key) const = 0;
    virtual void set(const std::string& key, const nlohmann::json& value) = 0;
    virtual void remove(const std::string& key) = 0;
    // Flushes to storage at once.
    virtual void synchronize() = 0;
};

Defaults& defaults();
std::shared_ptr<Defaults> setDefaults(std::shared_ptr<Defaults> d);
// JSON file per domain under the user's preferences folder; managed layer read from
// <root>/Library/Managed Preferences/<domain>.json.
std::shared_ptr<Defaults> makeFileDefaults(const std::string& domain);
std::shared_ptr<Defaults> makeMemoryDefaults();

// What the file defaults say about a settings file that was damaged or cannot be read for now:
// a line for the diagnostic log and, when a damaged file was moved aside, its new name (one
// report for each file moved).
struct DefaultsReport {
    std::string line;
    std::string movedTo;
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
    // A null value removes the key, as with a file.
    void set(const std::string& key, const nlohmann::json& value) override;
    void remove(const std::string& key) override;
    void synchronize() override {}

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
