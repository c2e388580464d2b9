// The update-signing key of released builds: the build setting QV_UPDATE_KEY_FILE (a PEM public
// key). Left empty, the build accepts no update.
#include "platform/CodeSignature.h"

namespace platform {
const std::string_view pinnedUpdateKey = QV_UPDATE_KEY;
}
