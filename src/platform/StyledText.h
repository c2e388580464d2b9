#pragma once
// Styled text as a list of runs: the storage of text views and what renderers produce.
// Positions are byte offsets into the UTF-8 text; callers keep them on character boundaries.
#include "platform/Window.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class FontWeight { Regular, Medium, Semibold, Bold };

struct Font {
    double size = 13;
    FontWeight weight = FontWeight::Regular;
    bool italic = false;
    bool mono = false;  // the monospaced system font

    static Font system(double size, FontWeight w = FontWeight::Regular) { return Font{size, w, false, false}; }
    static Font bold(double size) { return system(size, FontWeight::Bold); }
    bool isBold() const { return weight == FontWeight::Bold; }
    Font withBold(bool on) const {
        Font f = *this;
        f.weight = on ? FontWeight::Bold : FontWeight::Regular;
        return f;
    }
    Font withItalic(bool on) const {
        Font f = *this;
        f.italic = on;
        return f;
    }
    bool operator==(const Font&) const = default;
};

// Indents and spacing of the paragraph a run belongs to.
struct ParagraphStyle {
    double firstLineHeadIndent = 0;
    double headIndent = 0;
    double paragraphSpacing = 0;
    bool operator==(const ParagraphStyle&) const = default;
};

struct TextAttributes {
    std::optional<Font> font;         // nothing: no font attribute
    std::optional<UiColor> color;     // foreground
    std::optional<UiColor> background;
    std::optional<ParagraphStyle> paragraph;
    std::string link;                 // the link target; empty: not a link
    int underline = 0;                // 0 none, 1 single
    bool strike = false;
    bool operator==(const TextAttributes&) const = default;
};

struct TextRun {
    std::string text;
    TextAttributes attrs;
    bool operator==(const TextRun&) const = default;
};

class StyledText {
public:
    StyledText() = default;
    StyledText(std::string_view text, const TextAttributes& attrs) { append(text, attrs); }

    // Appends a piece; it joins the last run when the attributes are equal. Empty text adds nothing.
    void append(std::string_view text, const TextAttributes& attrs);
    void append(const StyledText& other);

    // The runs, copied (tests, drivers); forEachRun reads them in place.
    std::vector<TextRun> runs() const;
    size_t runCount() const { return spans_.size(); }
    template <class F>
    void forEachRun(F&& f) const {
        size_t at = 0;
        for (const auto& s : spans_) {
            f(std::string_view(text_).substr(at, s.end - at), table_[s.attr]);
            at = s.end;
        }
    }
    const std::string& plain() const { return text_; }
    size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    void clear() { *this = StyledText(); }

    // The attributes of the character at `pos`; nothing at or past the end.
    const TextAttributes* attributesAt(size_t pos) const;
    // The text of [pos, pos + len), clipped to the text.
    StyledText slice(size_t pos, size_t len) const;
    // Replaces [pos, pos + len) by `text` in `attrs`.
    void replace(size_t pos, size_t len, std::string_view text, const TextAttributes& attrs);
    // Changes the attributes of every run over [pos, pos + len), splitting runs at the ends.
    void edit(size_t pos, size_t len, const std::function<void(TextAttributes&)>& change);

    bool operator==(const StyledText& o) const { return runs() == o.runs(); }

private:
    // The text in one string; each span ends at a byte offset and names its attributes in a
    // small table of the distinct ones (a run costs 16 bytes, not a copy of its attributes).
    struct Span {
        size_t end;
        uint32_t attr;
    };
    uint32_t intern(const TextAttributes& attrs);

    std::string text_;
    std::vector<Span> spans_;
    std::vector<TextAttributes> table_;
};

// The width of one line of text in this font as the stand-in measures it: 0.6 em per
// character (joiners and variation selectors take none). The real platform measures glyphs.
double textWidth(std::string_view text, const Font& font);

} // namespace platform
