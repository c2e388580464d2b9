#pragma once
// Plays one piece of audio held in memory (a reply of the speech service). Main thread only;
// the finish callback runs on the main queue.
//
// The Linux implementation is GStreamer's playbin fed from memory. Tests install a factory of
// fakes (setAudioPlayerFactory) whose playback the test ends.
#include <functional>
#include <memory>
#include <string>

namespace platform {

class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    // Starts playing from the beginning; false when playback could not start.
    virtual bool play() = 0;
    // Stops at once; no finish callback follows.
    virtual void stop() = 0;
    // Runs on the main queue when the audio reached its end, or ended early on an error
    // (`successfully` false).
    virtual void setOnFinished(std::function<void(bool successfully)> onFinished) = 0;
};

// A player for the bytes; nothing when they are not audio this system can play.
std::shared_ptr<AudioPlayer> makeAudioPlayer(const std::string& bytes);

using AudioPlayerFactory = std::function<std::shared_ptr<AudioPlayer>(const std::string& bytes)>;
// Replaces the factory behind makeAudioPlayer (an empty one puts the system's back); returns
// the previous one.
AudioPlayerFactory setAudioPlayerFactory(AudioPlayerFactory factory);

// The system's player with a chosen audio output (a GStreamer sink description such as
// "fakesink"); makeAudioPlayer uses the default output.
std::shared_ptr<AudioPlayer> makeSystemAudioPlayer(const std::string& bytes, const std::string& sink = "autoaudiosink");

} // namespace platform
