#pragma once
// Reading other applications' interface elements (the Accessibility tree).
//
// Linux: no process is trusted to read another application's elements here, so the real
// provider answers "not trusted" and nothing. Tests install a fake tree.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One element of another application's interface.
class AxElement {
public:
    virtual ~AxElement() = default;
    // The attribute ("AXRole", "AXValue", "AXIdentifier", …) when it reads as text; nothing
    // when it cannot be read or holds something else.
    virtual std::optional<std::string> text(const std::string& attribute) = 0;
    // The attribute ("AXFocusedWindow") when it reads as one element.
    virtual std::shared_ptr<AxElement> element(const std::string& attribute) = 0;
    // The attribute ("AXChildren") when it reads as a list of elements.
    virtual std::optional<std::vector<std::shared_ptr<AxElement>>> elements(const std::string& attribute) = 0;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // This process may read other applications' elements.
    virtual bool processTrusted() = 0;
    // The application element of the process, each request bounded by `messagingTimeout`
    // seconds; nothing when none can be made.
    virtual std::shared_ptr<AxElement> application(int32_t pid, double messagingTimeout) = 0;
};

Accessibility& accessibility();
std::shared_ptr<Accessibility> setAccessibility(std::shared_ptr<Accessibility> a);  // returns the previous one
std::shared_ptr<Accessibility> makeRealAccessibility();

} // namespace platform
