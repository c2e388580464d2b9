#include "platform/ChildDescriptors.h"

#include <unistd.h>

namespace platform {

int closeOthersAtSpawn(posix_spawn_file_actions_t& actions, int first) {
    // (A Mac sets POSIX_SPAWN_CLOEXEC_DEFAULT in the attributes for this.)
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, first);
}

void closeOthersAfterFork(int first) { ::closefrom(first); }

} // namespace platform
