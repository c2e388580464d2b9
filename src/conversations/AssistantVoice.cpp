// Answers read aloud: the speakable text is split into its first sentence and the rest; the
// speech service turns each into audio; the rest plays once the lead has finished. Every
// answer has a number, so audio of an older answer, or audio that arrives after a new
// question or after the voice went off, is never played.
#include "conversations/AssistantWindow.h"

#include "main/Api.h"
#include "main/Config.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr const char* voicePath = "/qvpsa/tray/assist/voice";
constexpr double voiceTimeout = 60;
constexpr size_t speakableLimit = 1200;

// Markdown links "[label](target)" become their labels, in one pass: where the next "]" and
// ")" lie is remembered while the scan moves right.
std::string linksToLabels(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t closeFrom = std::string::npos, closeAt = 0, parenFrom = std::string::npos, parenAt = 0;
    auto next = [&](char c, size_t from, size_t& cachedFrom, size_t& cachedAt) {
        if (cachedFrom != std::string::npos && from >= cachedFrom && from <= cachedAt) return cachedAt;
        size_t at = s.find(c, from);
        cachedFrom = from;
        cachedAt = at == std::string::npos ? s.size() : at;
        return cachedAt;
    };
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '[') {
            size_t k = next(']', i + 1, closeFrom, closeAt);
            if (k < s.size() && k > i + 1 && k + 1 < s.size() && s[k + 1] == '(') {
                size_t m = next(')', k + 2, parenFrom, parenAt);
                if (m < s.size()) {
                    out.append(s, i + 1, k - i - 1);
                    i = m + 1;
                    continue;
                }
            }
        }
        out += s[i++];
    }
    return out;
}

// Code points of UTF-8 text: the byte offset where each starts.
std::vector<size_t> codePointStarts(const std::string& s) {
    std::vector<size_t> at;
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
    return at;
}

std::string trimBlanks(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

} // namespace

std::string AssistantWindow::voiceSpeakable(const std::string& markdown) {
    std::string noLinks = linksToLabels(markdown);
    std::string folded;
    folded.reserve(noLinks.size());
    bool inSpace = false;
    for (size_t i = 0; i < noLinks.size();) {
        char c = noLinks[i];
        if (c == '*' || c == '_' || c == '#' || c == '>' || c == '`') {
            ++i;
            continue;
        }
        if (size_t w = platform::whitespaceLength(noLinks, i)) {
            if (!inSpace) folded += ' ';
            inSpace = true;
            i += w;
            continue;
        }
        inSpace = false;
        folded += c;
        ++i;
    }
    std::string trimmed = platform::trimWhitespace(folded);
    return platform::graphemePrefix(trimmed, speakableLimit);
}

std::pair<std::string, std::string> AssistantWindow::leadAndRest(const std::string& text) {
    // Positions are counted in characters (code points).
    std::vector<size_t> at = codePointStarts(text);
    const size_t len = at.size();
    auto byteAt = [&](size_t k) { return k < len ? at[k] : text.size(); };
    auto isSpaceAt = [&](size_t k) { return k < len && platform::whitespaceLength(text, at[k]) > 0; };
    size_t cut = std::string::npos;
    // The shortest beginning of 16 to 181 characters that ends in a sentence mark followed by
    // white space or the end, with that white space.
    for (size_t k = 15; k <= 180 && k < len; ++k) {
        char c = text[at[k]];
        if (c != '.' && c != '!' && c != '?') continue;
        if (k + 1 == len) {
            cut = len;
            break;
        }
        if (isSpaceAt(k + 1)) {
            cut = k + 2;
            break;
        }
    }
    if (cut == std::string::npos) {
        size_t n = std::min<size_t>(len, 150);
        size_t blank = std::string::npos;
        for (size_t k = 0; k < n; ++k)
            if (text[at[k]] == ' ') blank = k;
        cut = blank == std::string::npos || blank <= 40 ? n : blank + 1;
    }
    if (cut < len)
        return {trimBlanks(text.substr(0, byteAt(cut))), trimBlanks(text.substr(byteAt(cut)))};
    return {text, ""};
}

void AssistantWindow::speak(const std::string& text) {
    std::string speakable = voiceSpeakable(text);
    if (speakable.empty()) return;
    int seq = ++voiceSeq_;
    leadFinished_ = false;
    restPlayed_ = false;
    restData_.reset();
    auto [lead, rest] = leadAndRest(speakable);
    restReady_ = rest.empty();
    std::weak_ptr<AssistantWindow> weak = weak_from_this();
    if (!rest.empty()) {
        Api::postForAudio(voicePath, JsonDict{{"text", rest}}, key_, voiceTimeout,
                          [weak, seq](std::optional<std::string> bytes) {
                              auto s = weak.lock();
                              if (!s || seq != s->voiceSeq_) return;
                              s->restData_ = std::move(bytes);
                              s->restReady_ = true;
                              s->maybePlayRest(seq);
                          });
    }
    Api::postForAudio(voicePath, JsonDict{{"text", lead}}, key_, voiceTimeout,
                      [weak, seq](std::optional<std::string> bytes) {
                          auto s = weak.lock();
                          if (!s || !s->voiceOn_ || seq != s->voiceSeq_ || !bytes) return;
                          s->playData(*bytes, true, seq);
                      });
}

void AssistantWindow::playData(const std::string& bytes, bool isLead, int seq) {
    if (seq != voiceSeq_ || !voiceOn_) return;
    if (voicePlayer_) voicePlayer_->stop();
    voicePlayer_ = platform::makeAudioPlayer(bytes);
    playingIsLead_ = isLead;
    playingSeq_ = seq;
    if (!voicePlayer_) return;
    std::weak_ptr<AssistantWindow> weak = weak_from_this();
    voicePlayer_->setOnFinished([weak](bool ok) {
        if (auto s = weak.lock()) s->audioPlayerDidFinishPlaying(ok);
    });
    voicePlayer_->play();
}

void AssistantWindow::audioPlayerDidFinishPlaying(bool) {
    if (playingSeq_ == voiceSeq_ && playingIsLead_) {
        leadFinished_ = true;
        maybePlayRest(playingSeq_);
    }
}

void AssistantWindow::maybePlayRest(int seq) {
    if (seq != voiceSeq_ || !voiceOn_ || !leadFinished_ || !restReady_ || restPlayed_) return;
    restPlayed_ = true;
    if (restData_) playData(*restData_, false, seq);
}

void AssistantWindow::stopVoice() {
    ++voiceSeq_;
    if (voicePlayer_) voicePlayer_->stop();
    voicePlayer_.reset();
    leadFinished_ = restReady_ = restPlayed_ = false;
    restData_.reset();
}

void AssistantWindow::toggleVoice() {
    voiceOn_ = !voiceOn_;
    if (!Config::setOption(voiceSetting, voiceOn_)) Config::tellNotSaved();
    if (!voiceOn_) stopVoice();
    paintVoice();
}

void AssistantWindow::paintVoice() {
    voiceBtn_->setTitle(voiceOn_ ? "🔊" : "🔇");
    voiceBtn_->toolTip = voiceOn_ ? "Voice on — read answers aloud" : "Voice off";
}
