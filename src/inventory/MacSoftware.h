#pragma once
// Installed software apart from Apple's own, and Homebrew packages with newer versions.
#include <nlohmann/json.hpp>
#include <string>

namespace MacSoftware {

// {"items", "upgrades"}.
nlohmann::ordered_json scan();
// A code-signing authority's name as a publisher name.
std::string cleanSigner(const std::string& signer);

} // namespace MacSoftware
