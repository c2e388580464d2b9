#pragma once
// Administrator elevation during a remote-support session. For now only the on-screen test
// for the macOS administrator prompt, which the admin-rights service also reads.
class MacElevate {
public:
    // Whether an administrator prompt is on screen: a window of "SecurityAgent" at least
    // 120 × 80 points, or one whose bounds cannot be read. No state, no side effects.
    static bool isAdminPromptOnScreen();
};
