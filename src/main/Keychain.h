#pragma once
// Small secrets as generic-password items under the edition's service name.
#include <optional>
#include <string>

namespace Keychain {
std::string service();
std::optional<std::string> get(const std::string& account);
void set(const std::string& account, const std::optional<std::string>& value);
std::optional<std::string> key();
void setKey(const std::optional<std::string>& key);
} // namespace Keychain
