// Markdown::render against libcmark's cmark_markdown_to_html on the same inputs, in one run:
// 300 generated answer-sized documents (fixed seed) and one 1 MB document. Prints MB/s for
// both and the median time per answer. Goal: Markdown::render at least as fast on both.
#include "conversations/Markdown.h"

#include <cmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::mt19937 rng(20240611);

int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

const std::vector<std::string> words = {
    "printer", "queue", "restart", "network", "disk", "space", "update", "Safari", "Wi-Fi", "settings",
    "account", "password", "the", "your", "and", "then", "check", "open", "System", "Settings", "Mac",
    "battery", "storage", "memory", "app", "window", "click", "select", "again", "now", "first", "file",
};

std::string sentence() {
    std::string s;
    int n = pick(5, 16);
    for (int i = 0; i < n; ++i) {
        std::string w = words[rng() % words.size()];
        switch (pick(0, 14)) {
        case 0: w = "**" + w + "**"; break;
        case 1: w = "*" + w + "*"; break;
        case 2: w = "`" + w + "`"; break;
        case 3: w = "[" + w + "](https://help.example/" + w + ")"; break;
        case 4: w = "https://support.example/kb/" + std::to_string(pick(100, 999)); break;
        case 5: w = "~~" + w + "~~"; break;
        default: break;
        }
        s += (i ? " " : "") + w;
    }
    return s + ". ";
}

std::string answer() {
    std::string d;
    int target = pick(500, 4000);
    while (int(d.size()) < target) {
        switch (pick(0, 7)) {
        case 0: d += "## " + sentence() + "\n\n"; break;
        case 1:
            for (int i = pick(2, 5); i > 0; --i) d += std::string(pick(0, 1) * 2, ' ') + "- " + sentence() + "\n";
            d += "\n";
            break;
        case 2:
            for (int i = 1; i <= pick(2, 5); ++i) d += std::to_string(i) + ". " + sentence() + "\n";
            d += "\n";
            break;
        case 3: d += "```\nsudo softwareupdate -l\nls -la ~/Library/Caches\n```\n\n"; break;
        case 4: d += "> " + sentence() + "\n\n"; break;
        default: d += sentence() + sentence() + "\n" + sentence() + "\n\n"; break;
        }
    }
    return d;
}

using Clock = std::chrono::steady_clock;

template <class F>
double seconds(F&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

volatile size_t sink = 0;

void renderOurs(const std::string& s) { sink = sink + Markdown::render(s).runCount(); }
void renderCmark(const std::string& s) {
    char* html = cmark_markdown_to_html(s.data(), s.size(), CMARK_OPT_DEFAULT);
    sink = sink + std::char_traits<char>::length(html);
    std::free(html);
}

} // namespace

int main() {
    std::vector<std::string> answers;
    size_t answerBytes = 0;
    for (int i = 0; i < 300; ++i) {
        answers.push_back(answer());
        answerBytes += answers.back().size();
    }
    std::string big;
    while (big.size() < (1 << 20)) big += answer();

    struct Result {
        double mbps, medianUs;
    };
    auto onAnswers = [&](void (*render)(const std::string&)) {
        std::vector<double> per;
        double total = 0;
        for (int pass = 0; pass < 10; ++pass)
            for (const auto& a : answers) {
                double t = seconds([&] { render(a); });
                total += t;
                per.push_back(t);
            }
        return Result{10.0 * double(answerBytes) / total / 1e6, median(per) * 1e6};
    };
    auto onBig = [&](void (*render)(const std::string&)) {
        std::vector<double> runs;
        for (int pass = 0; pass < 9; ++pass) runs.push_back(seconds([&] { render(big); }));
        return double(big.size()) / median(runs) / 1e6;
    };

    // Warm both up once.
    onBig(renderOurs);
    onBig(renderCmark);
    Result ours = onAnswers(renderOurs), theirs = onAnswers(renderCmark);
    double oursBig = onBig(renderOurs), theirsBig = onBig(renderCmark);

    std::printf("answers: %zu documents, %.1f KB on average\n", answers.size(), double(answerBytes) / answers.size() / 1024);
    std::printf("%-22s %12s %16s %14s\n", "", "answers MB/s", "median/answer us", "1 MB doc MB/s");
    std::printf("%-22s %12.1f %16.1f %14.1f\n", "Markdown::render", ours.mbps, ours.medianUs, oursBig);
    std::printf("%-22s %12.1f %16.1f %14.1f\n", "cmark_markdown_to_html", theirs.mbps, theirs.medianUs, theirsBig);
    // Lines of unclosed marks: each 1 MB line must render in well under a second.
    for (std::string unit : {"[", "[a", "**a", "`a"}) {
        std::string line;
        while (line.size() < (1 << 20)) line += unit;
        std::printf("1 MB line of \"%s\": %.1f ms\n", unit.c_str(), seconds([&] { renderOurs(line); }) * 1e3);
    }
    bool goal = ours.mbps >= theirs.mbps && oursBig >= theirsBig;
    std::printf("goal (at least as fast as libcmark on both): %s\n", goal ? "met" : "NOT met");
    return 0;
}
