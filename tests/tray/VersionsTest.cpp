// Ordering of dotted version texts, as the update offer and the updater compare them.
#include "tray/AppController.h"
#include "tray/Versions.h"

#include <gtest/gtest.h>

namespace {

TEST(Versions, PiecesAreSignedDigitsOnlyAndEmptyPiecesAreDropped) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // -1: a is older, 0: the same, 1: a is newer
    };
    const Case cases[] = {
        {"1.38", "1.37.66", 1},
        {"1.37.66", "1.37.66", 0},
        {"1.10", "1.9", 1},
        {"1.2", "1.2.0", 0},
        {"1.2.beta", "1.2.0", 0},
        {"1.37.67a", "1.37.66", -1},  // "67a" is not a number: 1.37.0
        {" 2.0", "1.37.66", -1},      // " 2" is not a number either
        {"2.0 ", "1.37.66", 1},       // the "0 " piece is 0, the 2 still counts
        {"1..38", "1.37.66", 1},      // empty pieces dropped: 1.38
        {".1.38.", "1.38", 0},
        {"+2.0", "1.9", 1},           // an optional sign
        {"1.-1", "1.0", -1},
        {"1.+", "1.0", 0},            // a sign alone is no number
        {"1.99999999999999999999", "1.1", -1},  // out of range: 0
        {"1.9223372036854775807", "1.9223372036854775806", 1},
        {"", "0", 0},
        {"", "0.0.1", -1},
        {"1.٣", "1.0", 0},  // only ASCII digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Versions::isNewer(c.a, c.b), c.order > 0);
        EXPECT_EQ(Versions::isOlder(c.a, c.b), c.order < 0);
        EXPECT_EQ(Versions::isNewer(c.b, c.a), c.order < 0);  // the mirror
        EXPECT_EQ(AppController::isNewer(c.a, c.b), c.order > 0);
    }
}

} // namespace
