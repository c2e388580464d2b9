#pragma once
// What a started program inherits of this process's signals: nothing. An ignored signal stays
// ignored across exec, and so does a blocked one: an agent started by a parent that ignores INT
// (`nohup`, `&` in a script) would hand that on to every program it runs, and a shell cannot
// trap a signal that was ignored when it started. Every child starts with each signal at its
// default and none blocked.
#include <spawn.h>

namespace platform {

// Adds both to a spawn's attributes, keeping the flags set already.
void defaultSignalsAtSpawn(posix_spawnattr_t& attr);

// The same in a child between fork and exec; only async-signal-safe calls.
void defaultSignalsAfterFork();

} // namespace platform
