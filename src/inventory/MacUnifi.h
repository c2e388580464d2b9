#pragma once
// A UniFi console: found at the default gateway without signing in, or read with the
// credentials the server sends. All traffic goes through /usr/bin/curl.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace MacUnifi {

// The console at the default gateway, or nothing.
std::optional<nlohmann::ordered_json> console();
// Signs in to the configured console and reads the site's health, devices, clients and
// networks. `config` is the check-in reply's "unifi" object.
nlohmann::ordered_json collect(const nlohmann::json& config);

} // namespace MacUnifi
