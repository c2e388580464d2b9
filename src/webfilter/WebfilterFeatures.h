#pragma once
// The web-filter components as the tray reaches them.
#include "seams/TrayFeatures.h"

namespace webfilter {

// Puts the pause and release, the forwarder's state, the profile and certificate, and the DNS
// and proxy check-and-fix into the tray's features.
void ship(TrayFeatures& features);

} // namespace webfilter
