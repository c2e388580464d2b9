#include "platform/SessionProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

// Without a display the idle readings are unknown rather than a made-up zero.
TEST(SessionProbe, IdleIsUnknownWithoutADisplay) {
    const char* was = std::getenv("DISPLAY");
    std::string saved = was ? was : "";
    unsetenv("DISPLAY");
    auto probe = platform::makeRealSessionProbe();
    EXPECT_TRUE(std::isnan(probe->hidIdleSeconds()));
    EXPECT_TRUE(std::isnan(probe->sessionIdleSeconds()));
    if (was) setenv("DISPLAY", saved.c_str(), 1);
}
