#include "platform/StyledText.h"

#include <algorithm>

namespace platform {

uint32_t StyledText::intern(const TextAttributes& attrs) {
    // The last few entries only: documents alternate between a handful of looks, and a text
    // of many different links must not search a long table for each of them.
    size_t n = table_.size();
    for (size_t k = 0; k < std::min<size_t>(n, 8); ++k)
        if (table_[n - 1 - k] == attrs) return static_cast<uint32_t>(n - 1 - k);
    table_.push_back(attrs);
    return static_cast<uint32_t>(n);
}

void StyledText::append(std::string_view text, const TextAttributes& attrs) {
    if (text.empty()) return;
    text_.append(text);
    if (!spans_.empty() && table_[spans_.back().attr] == attrs) {
        spans_.back().end = text_.size();
        return;
    }
    spans_.push_back(Span{text_.size(), intern(attrs)});
}

void StyledText::append(const StyledText& other) {
    other.forEachRun([this](std::string_view t, const TextAttributes& a) { append(t, a); });
}

std::vector<TextRun> StyledText::runs() const {
    std::vector<TextRun> out;
    out.reserve(spans_.size());
    forEachRun([&](std::string_view t, const TextAttributes& a) { out.push_back(TextRun{std::string(t), a}); });
    return out;
}

const TextAttributes* StyledText::attributesAt(size_t pos) const {
    if (pos >= text_.size()) return nullptr;
    auto it = std::upper_bound(spans_.begin(), spans_.end(), pos, [](size_t p, const Span& s) { return p < s.end; });
    return it == spans_.end() ? nullptr : &table_[it->attr];
}

StyledText StyledText::slice(size_t pos, size_t len) const {
    StyledText out;
    size_t end = pos + std::min(len, text_.size());
    if (end > text_.size()) end = text_.size();
    size_t at = 0;
    forEachRun([&](std::string_view t, const TextAttributes& a) {
        size_t rs = at, re = at + t.size();
        at = re;
        size_t x = std::max(rs, pos), y = std::min(re, end);
        if (x < y) out.append(t.substr(x - rs, y - x), a);
    });
    return out;
}

void StyledText::replace(size_t pos, size_t len, std::string_view text, const TextAttributes& attrs) {
    pos = std::min(pos, text_.size());
    len = std::min(len, text_.size() - pos);
    StyledText out = slice(0, pos);
    out.append(text, attrs);
    out.append(slice(pos + len, text_.size()));
    *this = std::move(out);
}

void StyledText::edit(size_t pos, size_t len, const std::function<void(TextAttributes&)>& change) {
    pos = std::min(pos, text_.size());
    len = std::min(len, text_.size() - pos);
    if (len == 0) return;
    StyledText out = slice(0, pos);
    slice(pos, len).forEachRun([&](std::string_view t, const TextAttributes& a) {
        TextAttributes b = a;
        change(b);
        out.append(t, b);
    });
    out.append(slice(pos + len, text_.size()));
    *this = std::move(out);
}

double textWidth(std::string_view text, const Font& font) {
    size_t glyphs = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        // U+200D zero-width joiner (E2 80 8D) and U+FE0F variation selector (EF B8 8F).
        if (text.substr(i, 3) == "\xE2\x80\x8D" || text.substr(i, 3) == "\xEF\xB8\x8F") continue;
        ++glyphs;
    }
    return double(glyphs) * font.size * 0.6;
}

} // namespace platform
