#include "support/FakeAudio.h"

namespace qvtest {

namespace {
FakeAudio* current = nullptr;
}

bool FakeAudio::Player::play() {
    playing = true;
    stopped = false;
    if (current) current->started_.push_back(bytes);
    return true;
}

void FakeAudio::Player::stop() {
    playing = false;
    stopped = true;
}

FakeAudio::FakeAudio() {
    current = this;
    previous_ = platform::setAudioPlayerFactory([this](const std::string& bytes) -> std::shared_ptr<platform::AudioPlayer> {
        if (bytes.rfind("bad", 0) == 0) return nullptr;
        auto p = std::make_shared<Player>();
        p->bytes = bytes;
        players.push_back(p);
        return p;
    });
}

FakeAudio::~FakeAudio() {
    platform::setAudioPlayerFactory(previous_);
    current = nullptr;
}

std::vector<std::string> FakeAudio::started() const { return started_; }

std::shared_ptr<FakeAudio::Player> FakeAudio::playing() const {
    for (auto it = players.rbegin(); it != players.rend(); ++it)
        if ((*it)->playing) return *it;
    return nullptr;
}

bool FakeAudio::finish(bool successfully) {
    auto p = playing();
    if (!p) return false;
    p->playing = false;
    auto hook = p->onFinished;
    if (hook) hook(successfully);
    return true;
}

} // namespace qvtest
