#include "main/Regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

namespace Regex {
namespace {

// What bounds one helper call. Patterns are compiled to machine code (JIT) whose backtracking
// lives on a stack of its own on the heap, never on the thread's stack; without JIT the
// interpreter keeps its frames on the heap. A pathological pattern ends as "no match" when:
//  - one attempt at one starting point takes more than 1,000,000 backtracking steps plus 2 per
//    byte of text (the engine's match limit, counted afresh at every starting point);
//  - its backtracking state passes 64 MB (the JIT stack, or the interpreter's frames);
//  - the whole call has searched for longer than its time budget (3 s): checked at the start of
//    every attempt, so that a pattern that backtracks a little at each of a million starting
//    points cannot run for minutes.
// A greedy repeat costs about 32 bytes of JIT stack per turn, so a group repeated over 1 MB of
// tool output still matches. The interpreter needs some 400 bytes per turn (about 160,000 turns).
constexpr uint32_t baseMatchLimit = 1000000;
constexpr uint32_t matchStepsPerByte = 2;
constexpr uint32_t maxMatchLimit = 50000000;
constexpr size_t jitStackStart = 32 * 1024;
constexpr size_t jitStackMax = 64u * 1024 * 1024;
constexpr uint32_t heapLimitKiB = 64 * 1024;
constexpr double defaultBudget = 3.0;

using SteadyClock = std::chrono::steady_clock;

std::atomic<double>& budgetSeconds() {
    static std::atomic<double> seconds{defaultBudget};
    return seconds;
}

uint32_t matchLimitFor(size_t textSize) {
    const uint64_t limit = uint64_t(baseMatchLimit) + uint64_t(matchStepsPerByte) * textSize;
    return static_cast<uint32_t>(std::min<uint64_t>(limit, maxMatchLimit));
}

// Options that must open a pattern, such as (*UTF) or (*LIMIT_MATCH=9); verbs such as (*FAIL)
// are part of the pattern proper.
size_t leadingOptionsEnd(const std::string& p) {
    static const char* const names[] = {"UTF)", "UCP)", "NOTEMPTY)", "NOTEMPTY_ATSTART)", "NO_AUTO_POSSESS)",
                                        "NO_DOTSTAR_ANCHOR)", "NO_JIT)", "NO_START_OPT)", "CR)", "LF)", "CRLF)",
                                        "ANYCRLF)", "ANY)", "NUL)", "BSR_ANYCRLF)", "BSR_UNICODE)",
                                        "LIMIT_DEPTH=", "LIMIT_HEAP=", "LIMIT_MATCH=", "LIMIT_RECURSION="};
    size_t i = 0;
    for (;;) {
        if (p.compare(i, 2, "(*") != 0) return i;
        const size_t close = p.find(')', i);
        if (close == std::string::npos) return i;
        bool option = false;
        for (const char* name : names)
            if (p.compare(i + 2, std::strlen(name), name) == 0) option = true;
        if (!option) return i;
        i = close + 1;
    }
}

// Called by the engine at the start of every attempt (the callout the wrapper adds).
int checkBudget(pcre2_callout_block*, void* data) {
    const auto* deadline = static_cast<const SteadyClock::time_point*>(data);
    return SteadyClock::now() > *deadline ? PCRE2_ERROR_CALLOUT : 0;
}

struct CodeFree { void operator()(pcre2_code* c) const { pcre2_code_free(c); } };
struct DataFree { void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); } };
struct ContextFree { void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); } };
struct CompileContextFree { void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); } };
struct JitStackFree { void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); } };
using Code = std::unique_ptr<pcre2_code, CodeFree>;

class Matcher {
public:
    Matcher(const std::string& pattern, const std::string& text) : text_(text) {
        const double budget = budgetSeconds().load();
        deadline_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(budget));
        std::unique_ptr<pcre2_compile_context, CompileContextFree> compile(pcre2_compile_context_create(nullptr));
        if (!compile) return;
        // Every line break counts as one (LF, CR, CRLF, VT, FF, NEL, U+2028, U+2029): "." matches
        // none of them and "$" matches before a final CRLF as before a final LF.
        pcre2_set_newline(compile.get(), PCRE2_NEWLINE_ANY);
        auto compileText = [&](const std::string& p) {
            int err = 0;
            PCRE2_SIZE offset = 0;
            // UCP makes \b, \w, \d and friends Unicode-aware, as in the platform's engine;
            // MATCH_INVALID_UTF lets text with stray bytes be searched rather than rejected.
            return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, compile.get()));
        };
        // The pattern as given decides whether it compiles and how many groups it has.
        code_ = compileText(pattern);
        if (!code_) return;
        uint32_t count = 0;
        pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &count);
        captures_ = static_cast<int>(count);
        // The same pattern with a callout at the start of every attempt, in a group of its own
        // ("\E" ends a trailing \Q quote). Should that not compile alike (a trailing comment in
        // extended mode), the pattern runs as given, bounded by the match limit alone.
        const size_t k = leadingOptionsEnd(pattern);
        Code timed = compileText(pattern.substr(0, k) + "(?C1)(?:" + pattern.substr(k) + "\\E)");
        uint32_t timedCount = 0;
        if (timed && pcre2_pattern_info(timed.get(), PCRE2_INFO_CAPTURECOUNT, &timedCount) == 0 &&
            timedCount == count) {
            code_ = std::move(timed);
        }
        // Without JIT (unsupported here, or the pattern too large for it) the interpreter runs.
        const bool jit = pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE) == 0;
        data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
        context_.reset(pcre2_match_context_create(nullptr));
        if (!data_ || !context_) {
            code_.reset();
            return;
        }
        pcre2_set_match_limit(context_.get(), matchLimitFor(text.size()));
        pcre2_set_heap_limit(context_.get(), heapLimitKiB);
        pcre2_set_callout(context_.get(), checkBudget, &deadline_);
        if (jit) {
            // Address space is reserved up to the maximum; pages are used only as the match needs.
            jitStack_.reset(pcre2_jit_stack_create(jitStackStart, jitStackMax, nullptr));
            if (!jitStack_) {
                code_.reset();
                return;
            }
            pcre2_jit_stack_assign(context_.get(), nullptr, jitStack_.get());
        }
    }
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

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
    SteadyClock::time_point deadline_;
    Code code_;
    std::unique_ptr<pcre2_match_data, DataFree> data_;
    std::unique_ptr<pcre2_match_context, ContextFree> context_;
    std::unique_ptr<pcre2_jit_stack, JitStackFree> jitStack_;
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

void setSearchBudgetForTests(double seconds) { budgetSeconds() = seconds > 0 ? seconds : defaultBudget; }

} // namespace Regex
