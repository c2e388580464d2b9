#pragma once
// What a started program inherits of this process's descriptors: only those its call names.
// Close-on-exec cannot promise that: a library opens descriptors of its own without it (libcurl's
// multi handle makes a socket pair that way), and whatever this process was handed goes on too.
// A program that held one could wake or starve this process's loops, or keep a file open.
#include <spawn.h>

namespace platform {

// The first descriptor a started program is not handed: it gets 0, 1 and 2 only.
inline constexpr int kFirstUnnamedDescriptor = 3;

// Adds an action that closes every descriptor from `first` up. The actions added before it place
// what the program is handed (dup2 onto 0–2, or below `first`); none after it may need another
// one. 0, or the error number when it could not be added: then start nothing.
int closeOthersAtSpawn(posix_spawn_file_actions_t& actions, int first = kFirstUnnamedDescriptor);

// The same in a child between fork and exec; only async-signal-safe calls.
void closeOthersAfterFork(int first = kFirstUnnamedDescriptor);

} // namespace platform
