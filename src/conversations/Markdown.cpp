// One pass per line. Inline marks are found by a scanner that tries, at each position, inline
// code, bold, strike-through, a link, a bare address and italics in that order, with the
// semantics of the alternation
//   (`[^`]+`|\*\*[^*]+\*\*|~~[^~]+~~|\[[^\]]+\]\(https?://[^\s)]+\)|https?://[^\s<>()]+[^\s<>().,;:!?'"]|\*[^*\s][^*]*\*)
// Each alternative ends at the first delimiter after its start, so "where is the next one"
// answers every attempt; those answers are cached while the scan moves right, which keeps a
// line linear however many "[" or "**" it holds (a backtracking matcher rescans to the line's
// end from each of them).
#include "conversations/Markdown.h"

#include "platform/Text.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

using platform::Font;
using platform::FontWeight;
using platform::ParagraphStyle;
using platform::StyledText;
using platform::SystemColor;
using platform::TextAttributes;
using platform::UiColor;

namespace {

constexpr size_t npos = std::string_view::npos;

// Without blanks and tabs at both ends.
std::string_view trimBlanks(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

// Whether an address parses as a URL: printable ASCII without the characters a URL may not
// carry, and well-formed percent escapes.
bool parsesAsUrl(std::string_view u) {
    for (size_t i = 0; i < u.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(u[i]);
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) return false;
        if (c == '%') {
            if (i + 2 >= u.size() || !std::isxdigit(static_cast<unsigned char>(u[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(u[i + 2])))
                return false;
        }
    }
    return true;
}

struct Styles {
    Font body, code, heading, rule, quote;
    UiColor colour, codeBg, link, ruleColour, quoteColour;
    TextAttributes base;
};

bool isClosingPunct(char c) {
    switch (c) {
    case '.': case ',': case ';': case ':': case '!': case '?': case '\'': case '"': return true;
    default: return false;
    }
}

// "Where is the next delimiter at or after `from`": the last answer is kept, and it answers
// every later question that starts between that question and its answer. The scan only moves
// right (nested runs lie inside their mark and the scan resumes after it), so the stretches
// searched never overlap.
class NextCache {
public:
    template <class IsStop>
    size_t next(std::string_view s, size_t from, IsStop isStop) {
        if (from_ != npos && from >= from_ && from <= at_) return at_;
        size_t i = from;
        while (i < s.size() && !isStop(s, i)) ++i;
        from_ = from;
        at_ = i;
        return i;
    }

private:
    size_t from_ = npos, at_ = npos;
};

class LineScanner {
public:
    LineScanner(std::string_view line, const Styles& st, StyledText& out) : s_(line), st_(st), out_(out) {}

    // Appends s[begin, end) with its marks applied, as if it were a text of its own.
    void run(size_t begin, size_t end, const Font& font, const UiColor& colour,
             const std::optional<ParagraphStyle>& para) {
        TextAttributes plain;
        plain.font = font;
        plain.color = colour;
        plain.paragraph = para;
        size_t last = begin;
        for (size_t i = begin; i < end;) {
            Match m;
            switch (s_[i]) {
            case '`': m = code(i, end); break;
            case '*':
                m = bold(i, end);
                if (!m) m = italic(i, end);
                break;
            case '~': m = strike(i, end); break;
            case '[': m = link(i, end); break;
            case 'h': m = bare(i, end); break;
            default: break;
            }
            if (!m) {
                ++i;
                continue;
            }
            if (last < i) out_.append(s_.substr(last, i - last), plain);
            TextAttributes a = plain;
            switch (m.kind) {
            case Match::Code:
                a.font = st_.code;
                a.background = st_.codeBg;
                out_.append(s_.substr(m.innerBegin, m.innerEnd - m.innerBegin), a);
                break;
            case Match::Bold: run(m.innerBegin, m.innerEnd, font.withBold(true), colour, para); break;
            case Match::Italic: run(m.innerBegin, m.innerEnd, font.withItalic(true), colour, para); break;
            case Match::Strike:
                a.strike = true;
                out_.append(s_.substr(m.innerBegin, m.innerEnd - m.innerBegin), a);
                break;
            case Match::Link: {
                std::string_view target = s_.substr(m.targetBegin, m.targetEnd - m.targetBegin);
                a.color = st_.link;
                a.underline = 1;
                if (parsesAsUrl(target)) a.link = std::string(target);
                out_.append(s_.substr(m.innerBegin, m.innerEnd - m.innerBegin), a);
                break;
            }
            case Match::None: break;
            }
            i = last = m.end;
        }
        if (last < end) out_.append(s_.substr(last, end - last), plain);
    }

private:
    struct Match {
        enum Kind { None, Code, Bold, Italic, Strike, Link } kind = None;
        size_t end = 0, innerBegin = 0, innerEnd = 0, targetBegin = 0, targetEnd = 0;
        explicit operator bool() const { return kind != None; }
    };
    static Match make(Match::Kind k, size_t innerBegin, size_t innerEnd, size_t end) {
        Match m;
        m.kind = k;
        m.innerBegin = innerBegin;
        m.innerEnd = innerEnd;
        m.end = end;
        return m;
    }

    size_t nextByte(NextCache& cache, char c, size_t from, size_t end) {
        if (from >= end) return end;
        size_t at = cache.next(s_, from, [c](std::string_view s, size_t x) { return s[x] == c; });
        return at < end ? at : end;
    }

    // `a` then one or more characters other than `a`, then `a` (single marks) or `aa`.
    Match code(size_t i, size_t end) {
        size_t j = nextByte(backtick_, '`', i + 1, end);
        if (j >= end || j == i + 1) return {};
        return make(Match::Code, i + 1, j, j + 1);
    }

    Match doubled(size_t i, size_t end, char c, NextCache& cache, Match::Kind kind) {
        if (i + 1 >= end || s_[i + 1] != c) return {};
        size_t k = nextByte(cache, c, i + 2, end);
        if (k == i + 2 || k + 1 >= end || s_[k + 1] != c) return {};
        return make(kind, i + 2, k, k + 2);
    }
    Match bold(size_t i, size_t end) { return doubled(i, end, '*', star_, Match::Bold); }
    Match strike(size_t i, size_t end) { return doubled(i, end, '~', tilde_, Match::Strike); }

    Match italic(size_t i, size_t end) {
        if (i + 1 >= end || s_[i + 1] == '*' || platform::whitespaceLength(s_, i + 1)) return {};
        size_t k = nextByte(star_, '*', i + 1, end);
        if (k >= end) return {};
        return make(Match::Italic, i + 1, k, k + 1);
    }

    // "http://" or "https://" at p: the position after it, else npos.
    size_t scheme(size_t p, size_t end) const {
        if (end - p >= 7 && s_.compare(p, 7, "http://") == 0) return p + 7;
        if (end - p >= 8 && s_.compare(p, 8, "https://") == 0) return p + 8;
        return npos;
    }

    Match link(size_t i, size_t end) {
        size_t k = nextByte(bracket_, ']', i + 1, end);
        if (k == i + 1 || k + 1 >= end || s_[k + 1] != '(') return {};
        size_t p = scheme(k + 2, end);
        if (p == npos || p >= end) return {};
        size_t m = linkStop_.next(s_, p, [](std::string_view s, size_t x) { return s[x] == ')' || platform::whitespaceLength(s, x) > 0; });
        if (m == p || m >= end || s_[m] != ')') return {};
        Match r = make(Match::Link, i + 1, k, m + 1);
        r.targetBegin = k + 2;
        r.targetEnd = m;
        return r;
    }

    Match bare(size_t i, size_t end) {
        size_t p = scheme(i, end);
        if (p == npos || p >= end) return {};
        size_t stop = bareStop_.next(s_, p, [](std::string_view s, size_t x) {
            char c = s[x];
            return c == '<' || c == '>' || c == '(' || c == ')' || platform::whitespaceLength(s, x) > 0;
        });
        if (stop > end) stop = end;
        // The address runs to its last character that is not closing punctuation; that
        // character must not be the first after the scheme.
        size_t j = stop;
        while (j > p && isClosingPunct(s_[j - 1])) --j;
        if (j == p) return {};
        size_t lead = j - 1;
        while (lead > p && (static_cast<unsigned char>(s_[lead]) & 0xC0) == 0x80) --lead;
        if (lead < p + 1) return {};
        Match r = make(Match::Link, i, j, j);
        r.targetBegin = i;
        r.targetEnd = j;
        return r;
    }

    std::string_view s_;
    const Styles& st_;
    StyledText& out_;
    NextCache backtick_, star_, tilde_, bracket_, linkStop_, bareStop_;
};

std::optional<ParagraphStyle> para(double first, double head, double spacing) {
    return ParagraphStyle{first, head, spacing};
}

// Block patterns, each matched by hand on one line.

// "^#{1,6}\s+(.*?)\s*#*$" on the trimmed line: the title.
std::optional<std::string_view> heading(std::string_view t) {
    size_t n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    if (n < 1 || n > 6 || n >= t.size()) return std::nullopt;
    size_t w = platform::whitespaceLength(t, n);
    if (!w) return std::nullopt;
    size_t a = n;
    while (a < t.size() && (w = platform::whitespaceLength(t, a))) a += w;
    size_t b = t.size();
    while (b > a && t[b - 1] == '#') --b;
    // Trailing white space of the title (multi-byte spaces end in a continuation byte: step
    // back over whole characters).
    for (;;) {
        size_t back = 0;
        for (size_t len = 1; len <= 3 && len <= b - a; ++len)
            if (platform::whitespaceLength(t, b - len) == len) {
                back = len;
                break;
            }
        if (!back) break;
        b -= back;
    }
    return t.substr(a, b - a);
}

bool rule(std::string_view t) {
    if (t.size() < 3) return false;
    char c = t[0];
    if (c != '-' && c != '*' && c != '_') return false;
    for (char x : t)
        if (x != c) return false;
    return true;
}

struct ListItem {
    int level = 0;
    std::string_view number;  // empty: a bullet
    size_t textAt = 0;
};

// "^(\s*)(?:[-*+•]|(\d+)[.)])\s+(.*)$" on the untrimmed line.
std::optional<ListItem> listItem(std::string_view l) {
    size_t i = 0, indent = 0, w;
    while (i < l.size() && (w = platform::whitespaceLength(l, i))) {
        indent += l[i] == '\t' ? 4 : 1;
        i += w;
    }
    ListItem item;
    if (i >= l.size()) return std::nullopt;
    if (l[i] == '-' || l[i] == '*' || l[i] == '+') {
        ++i;
    } else if (l.compare(i, 3, "\xE2\x80\xA2") == 0) {
        i += 3;
    } else {
        size_t d = i;
        while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;
        if (i == d || i >= l.size() || (l[i] != '.' && l[i] != ')')) return std::nullopt;
        item.number = l.substr(d, i - d);
        ++i;
    }
    if (i >= l.size() || !(w = platform::whitespaceLength(l, i))) return std::nullopt;
    while (i < l.size() && (w = platform::whitespaceLength(l, i))) i += w;
    item.level = static_cast<int>(std::min<size_t>(indent / 2, 3));
    item.textAt = i;
    return item;
}

// "^>\s?(.*)$" on the trimmed line: the quoted text.
std::optional<std::string_view> quote(std::string_view t) {
    if (t.empty() || t[0] != '>') return std::nullopt;
    size_t i = 1;
    if (i < t.size()) i += platform::whitespaceLength(t, i);
    return t.substr(i);
}

} // namespace

namespace Markdown {

UiColor codeBackground() {
    return UiColor::dynamic(platform::Color{0.91, 0.93, 0.95, 1}, platform::Color{0.22, 0.22, 0.22, 1});
}

StyledText render(std::string_view input, double size, const UiColor& colour) {
    // Outside text: ill-formed bytes become U+FFFD, so no run ever ends inside a character.
    std::string text = platform::utf8Repair(input);
    Styles st;
    st.body = Font::system(size);
    st.code = Font{size - 1, FontWeight::Regular, false, true};
    st.heading = Font::bold(size + 1);
    st.rule = Font::system(size - 3);
    st.quote = st.body.withItalic(true);
    st.colour = colour;
    st.codeBg = codeBackground();
    st.link = UiColor::named(SystemColor::Link);
    st.ruleColour = UiColor::named(SystemColor::TertiaryLabel);
    st.quoteColour = UiColor::named(SystemColor::SecondaryLabel);
    st.base.font = st.body;
    st.base.color = colour;

    StyledText out;
    auto with = [](TextAttributes a, const std::optional<ParagraphStyle>& p) {
        a.paragraph = p;
        return a;
    };
    bool inCode = false, inParagraph = false, afterBlank = true;
    std::string_view all(text);
    size_t pos = 0;
    for (;;) {
        size_t nl = all.find('\n', pos);
        std::string_view line = all.substr(pos, nl == npos ? npos : nl - pos);
        // "\r\n" counts as one line break.
        if (nl != npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = trimBlanks(line);
        auto endParagraph = [&] {
            if (inParagraph) out.append("\n", st.base);
        };

        if (t.substr(0, 3) == "```") {
            endParagraph();
            inCode = !inCode;
            inParagraph = afterBlank = false;
        } else if (inCode) {
            TextAttributes a;
            a.font = st.code;
            a.color = colour;
            a.background = st.codeBg;
            a.paragraph = para(8, 8, 2);
            out.append(line, a);
            out.append("\n", a);
        } else if (t.empty()) {
            endParagraph();
            if (!afterBlank) out.append("\n", st.base);
            afterBlank = true;
            inParagraph = false;
        } else {
            bool paragraph = false;
            if (auto h = heading(t)) {
                endParagraph();
                LineScanner(t, st, out).run(h->data() - t.data(), h->data() - t.data() + h->size(), st.heading,
                                            colour, std::nullopt);
                out.append("\n", st.base);
            } else if (rule(t)) {
                endParagraph();
                TextAttributes a;
                a.font = st.rule;
                a.color = st.ruleColour;
                out.append("\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\n", a);
            } else if (auto li = listItem(line)) {
                endParagraph();
                double head = 16.0 * li->level + 10;
                auto p = para(head, head + (li->number.empty() ? 14 : 20), 2);
                std::string marker = li->number.empty() ? std::string("\u2022  ") : std::string(li->number) + ".  ";
                out.append(marker, with(st.base, p));
                LineScanner(line, st, out).run(li->textAt, line.size(), st.body, colour, p);
                out.append("\n", with(st.base, p));
            } else if (auto q = quote(t)) {
                endParagraph();
                auto p = para(14, 14, 2);
                LineScanner(t, st, out).run(q->data() - t.data(), t.size(), st.quote, st.quoteColour, p);
                out.append("\n", with(st.base, p));
            } else {
                if (inParagraph) out.append(" ", st.base);
                LineScanner(t, st, out).run(0, t.size(), st.body, colour, std::nullopt);
                paragraph = true;
            }
            afterBlank = false;
            inParagraph = paragraph;
        }
        if (nl == npos) break;
        pos = nl + 1;
    }
    return out;
}

} // namespace Markdown
