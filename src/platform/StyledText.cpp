#include "platform/StyledText.h"

#include <algorithm>

namespace platform {

void StyledText::append(std::string_view text, const TextAttributes& attrs) {
    if (text.empty()) return;
    if (!runs_.empty() && runs_.back().attrs == attrs)
        runs_.back().text.append(text);
    else
        runs_.push_back(TextRun{std::string(text), attrs});
    size_ += text.size();
}

void StyledText::append(const StyledText& other) {
    for (const auto& r : other.runs_) append(r.text, r.attrs);
}

std::string StyledText::plain() const {
    std::string out;
    out.reserve(size_);
    for (const auto& r : runs_) out += r.text;
    return out;
}

const TextAttributes* StyledText::attributesAt(size_t pos) const {
    size_t at = 0;
    for (const auto& r : runs_) {
        if (pos < at + r.text.size()) return &r.attrs;
        at += r.text.size();
    }
    return nullptr;
}

StyledText StyledText::slice(size_t pos, size_t len) const {
    StyledText out;
    size_t end = std::min(size_, pos + std::min(len, size_));
    size_t at = 0;
    for (const auto& r : runs_) {
        size_t rs = at, re = at + r.text.size();
        at = re;
        size_t a = std::max(rs, pos), b = std::min(re, end);
        if (a < b) out.append(std::string_view(r.text).substr(a - rs, b - a), r.attrs);
    }
    return out;
}

void StyledText::replace(size_t pos, size_t len, std::string_view text, const TextAttributes& attrs) {
    pos = std::min(pos, size_);
    len = std::min(len, size_ - pos);
    StyledText out = slice(0, pos);
    out.append(text, attrs);
    out.append(slice(pos + len, size_));
    *this = std::move(out);
}

void StyledText::edit(size_t pos, size_t len, const std::function<void(TextAttributes&)>& change) {
    pos = std::min(pos, size_);
    len = std::min(len, size_ - pos);
    if (len == 0) return;
    StyledText out = slice(0, pos);
    StyledText mid = slice(pos, len);
    for (const auto& r : mid.runs_) {
        TextAttributes a = r.attrs;
        change(a);
        out.append(r.text, a);
    }
    out.append(slice(pos + len, size_));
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
