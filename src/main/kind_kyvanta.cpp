#include "main/Kind.h"

namespace Kind {
const std::string_view version = "1.37.66";
const bool isCustomer = false;
const bool isKyvanta = true;
const bool isZelmora = false;
const std::string_view value = "kyvanta";
const std::string_view appName = "Kyvanta";
const std::string_view defaultServer = QV_DEFAULT_SERVER;
const std::string_view symbol = "lifepreserver";
} // namespace Kind
