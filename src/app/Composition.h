#pragma once
// Where the shipped program is put together: which real component fills each seam of the
// check-in and of the tray. The only place that builds components of more than one subsystem.
#include "seams/RmmHandoffs.h"
#include "seams/TrayFeatures.h"

#include <memory>

class Rmm;

namespace app {

// The check-in's hand-offs: jobs, the web filter's route, LAN zero trust with the VPN, and the
// collectors.
rmm::Handoffs shippedHandoffs();

// The program's agent with the shipped hand-offs, connected to the components that read it
// back (LAN zero trust, the web-filter pause). Built once, before the tray starts.
std::shared_ptr<Rmm> makeAgent();

// The tray's features around `agent`: every subsystem's real component.
TrayFeatures shippedFeatures(std::shared_ptr<Rmm> agent);

} // namespace app
