// The system's audio player (GStreamer), fed from memory, with an output that plays nothing.
#include "platform/AudioPlayer.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// A short mono 8 kHz 16-bit PCM WAV file of silence.
std::string wav(int samples) {
    auto le = [](std::string& s, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
    };
    std::string s = "RIFF";
    le(s, 36 + samples * 2, 4);
    s += "WAVEfmt ";
    le(s, 16, 4);
    le(s, 1, 2);      // PCM
    le(s, 1, 2);      // mono
    le(s, 8000, 4);   // sample rate
    le(s, 16000, 4);  // byte rate
    le(s, 2, 2);      // block align
    le(s, 16, 2);     // bits
    s += "data";
    le(s, samples * 2, 4);
    s.append(size_t(samples) * 2, '\0');
    return s;
}

TEST(AudioPlayerTest, PlaysBytesToTheEndAndRefusesWhatIsNotAudio) {
    VirtualTime vt;
    EXPECT_EQ(platform::makeSystemAudioPlayer("not audio at all, just words", "fakesink"), nullptr);
    EXPECT_EQ(platform::makeSystemAudioPlayer("", "fakesink"), nullptr);

    auto player = platform::makeSystemAudioPlayer(wav(800), "fakesink sync=false");
    ASSERT_NE(player, nullptr);
    std::vector<bool> finished;
    player->setOnFinished([&](bool ok) { finished.push_back(ok); });
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(vt.runUntil([&] { return !finished.empty(); }, 10));
    EXPECT_EQ(finished, std::vector<bool>{true});

    // Stopped before its end: no callback.
    ASSERT_TRUE(player->play());
    player->stop();
    vt.runUntil([] { return false; }, 0.2);
    EXPECT_EQ(finished.size(), 1u);
}

} // namespace
