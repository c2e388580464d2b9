#pragma once
// The tray's hand-offs to the device policies it starts: the shared tray lock, screen time
// and acceptable-use notice behind the tray's feature interfaces.
#include "seams/TrayFeatures.h"

#include <memory>

namespace policies {
std::shared_ptr<TrayLockFeature> trayLockFeature();
std::shared_ptr<ScreenTimeFeature> screenTimeFeature();
std::shared_ptr<ConsentFeature> consentFeature();
} // namespace policies
