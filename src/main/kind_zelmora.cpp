#include "main/Kind.h"

namespace Kind {
const std::string_view version = "1.37.66";
const bool isCustomer = false;
const bool isKyvanta = false;
const bool isZelmora = true;
const std::string_view value = "zelmora";
const std::string_view appName = "Zelmora";
const std::string_view defaultServer = QV_DEFAULT_SERVER;
const std::string_view symbol = "lock.shield";
} // namespace Kind
