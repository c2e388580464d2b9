#pragma once
// Fake audio players: installed as the platform's factory for the life of the object. Bytes
// that begin with "bad" cannot be played (no player is made); every player made is kept, and
// the test ends the one playing with finish().
#include "platform/AudioPlayer.h"

#include <memory>
#include <string>
#include <vector>

namespace qvtest {

class FakeAudio {
public:
    struct Player : platform::AudioPlayer {
        std::string bytes;
        bool playing = false;
        bool stopped = false;
        std::function<void(bool)> onFinished;
        bool play() override;
        void stop() override;
        void setOnFinished(std::function<void(bool)> f) override { onFinished = std::move(f); }
    };

    FakeAudio();
    ~FakeAudio();
    FakeAudio(const FakeAudio&) = delete;
    FakeAudio& operator=(const FakeAudio&) = delete;

    std::vector<std::shared_ptr<Player>> players;  // every player made, in order
    // The bytes of every player started, in order.
    std::vector<std::string> started() const;
    // The player that is playing now (nullptr when none).
    std::shared_ptr<Player> playing() const;
    // Ends the playing player's audio: its finish callback runs (on the calling thread, which
    // is the main thread under virtual time). False when nothing plays.
    bool finish(bool successfully = true);

private:
    std::vector<std::string> started_;
    platform::AudioPlayerFactory previous_;
    friend struct Player;
};

} // namespace qvtest
