#pragma once
// Runs a shell script as root behind the administrator prompt (directly when already root).
#include "main/Shell.h"

namespace MacAdmin {
Shell::Result run(const std::string& script, double timeout = 120);
} // namespace MacAdmin
