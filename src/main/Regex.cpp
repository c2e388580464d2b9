#include "main/Regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <functional>
#include <memory>

namespace Regex {
namespace {

// Bounds on backtracking: a pathological pattern over long tool output ends as "no match"
// instead of running for minutes.
constexpr uint32_t matchLimit = 1000000;
constexpr uint32_t depthLimit = 10000;

struct CodeFree { void operator()(pcre2_code* c) const { pcre2_code_free(c); } };
struct DataFree { void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); } };
struct ContextFree { void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); } };

class Matcher {
public:
    Matcher(const std::string& pattern, const std::string& text) : text_(text) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        // UCP makes \b, \w, \d and friends Unicode-aware, as in the platform's engine;
        // MATCH_INVALID_UTF lets text with stray bytes be searched rather than rejected.
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr));
        if (!code_) return;
        uint32_t count = 0;
        pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &count);
        captures_ = static_cast<int>(count);
        data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
        context_.reset(pcre2_match_context_create(nullptr));
        if (!data_ || !context_) {
            code_.reset();
            return;
        }
        pcre2_set_match_limit(context_.get(), matchLimit);
        pcre2_set_depth_limit(context_.get(), depthLimit);
    }

    bool ok() const { return code_ != nullptr; }
    int captures() const { return captures_; }

    // Calls `each` for every match in order until it returns false.
    void forEach(const std::function<bool()>& each) {
        PCRE2_SIZE start = 0;
        uint32_t options = 0;
        while (start <= text_.size()) {
            int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(), start,
                                 options, data_.get(), context_.get());
            if (rc == PCRE2_ERROR_NOMATCH && options != 0) {
                // No non-empty match where the last empty one was: step one character on.
                options = 0;
                start = nextChar(start);
                continue;
            }
            if (rc < 0) return;
            if (!each()) return;
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
            if (ov[1] < ov[0]) return;  // \K tricks; stop rather than loop
            start = ov[1];
            options = ov[0] == ov[1] ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
        }
    }

    // The text of group `g` of the current match; nothing when it took no part.
    std::optional<std::string> group(int g) const {
        if (g < 0 || g > captures_) return std::nullopt;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
        PCRE2_SIZE s = ov[2 * g], e = ov[2 * g + 1];
        if (s == PCRE2_UNSET || e == PCRE2_UNSET || e < s) return std::nullopt;
        return text_.substr(s, e - s);
    }

    // The group a caller asked for: past the last capture group means the whole match.
    int choose(int g) const { return g > captures_ ? 0 : g; }

private:
    PCRE2_SIZE nextChar(PCRE2_SIZE i) const {
        ++i;
        while (i < text_.size() && (static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) ++i;
        return i;
    }

    const std::string& text_;
    std::unique_ptr<pcre2_code, CodeFree> code_;
    std::unique_ptr<pcre2_match_data, DataFree> data_;
    std::unique_ptr<pcre2_match_context, ContextFree> context_;
    int captures_ = 0;
};

} // namespace

std::optional<std::string> first(const std::string& pattern, const std::string& text, int group) {
    Matcher m(pattern, text);
    if (!m.ok()) return std::nullopt;
    std::optional<std::string> result;
    const int g = m.choose(group);
    m.forEach([&] {
        result = m.group(g);
        return false;
    });
    return result;
}

std::vector<std::string> all(const std::string& pattern, const std::string& text, int group) {
    std::vector<std::string> out;
    Matcher m(pattern, text);
    if (!m.ok()) return out;
    const int g = m.choose(group);
    m.forEach([&] {
        if (auto s = m.group(g)) out.push_back(std::move(*s));
        return true;
    });
    return out;
}

std::optional<std::vector<std::string>> groups(const std::string& pattern, const std::string& text) {
    Matcher m(pattern, text);
    if (!m.ok()) return std::nullopt;
    std::optional<std::vector<std::string>> result;
    m.forEach([&] {
        std::vector<std::string> v;
        for (int g = 0; g <= m.captures(); ++g) v.push_back(m.group(g).value_or(""));
        result = std::move(v);
        return false;
    });
    return result;
}

} // namespace Regex
