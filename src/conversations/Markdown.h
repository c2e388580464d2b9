#pragma once
// The Markdown subset of the assistant's answers, rendered to styled text for the transcript:
// fenced code, headings, rules, bullet and numbered lists (four levels), quotes and paragraphs;
// inside text inline code, bold, strike-through, links, bare web addresses and italics.
// Anything else is plain text. Pure: the same input gives the same runs, and the time taken
// grows linearly with the input (server text is rendered on the main thread).
#include "platform/StyledText.h"

#include <string_view>

namespace Markdown {

// Never fails and never drops text: unclosed marks stay as typed. Only http and https
// addresses become links.
platform::StyledText render(std::string_view text, double size = 13,
                            const platform::UiColor& colour = platform::UiColor::named(platform::SystemColor::Text));

// The code background: a light grey, a dark grey in dark appearance.
platform::UiColor codeBackground();

} // namespace Markdown
