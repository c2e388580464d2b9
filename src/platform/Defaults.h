#pragma once
// User defaults of one domain, with a read-only managed layer on top (managed preferences).
#include <memory>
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

} // namespace platform
