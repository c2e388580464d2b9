#pragma once
// Edition constants, fixed at build time by the kind_<edition>.cpp linked into the executable.
#include <string_view>

namespace Kind {
extern const std::string_view version;
extern const bool isCustomer;
extern const bool isKyvanta;
extern const bool isZelmora;
extern const std::string_view value;
extern const std::string_view appName;
extern const std::string_view defaultServer;
extern const std::string_view symbol;
} // namespace Kind
