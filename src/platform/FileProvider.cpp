#include "platform/FileProvider.h"
#include "platform/Slot.h"

namespace platform {
namespace {

// No File Provider here: no domain can be added, and so none is ever there to remove. What
// happened reaches the caller's completion (the caller logs it); nothing is printed, so the
// terminal cannot tell another story than the log.
class AbsentDomains : public FileProviderDomains {
public:
    void add(const std::string&, const std::string&, std::function<void(const std::string&)> done) override {
        if (done) done("File Provider is not available on this platform");
    }
    void remove(const std::string&, const std::string&, std::function<void(const std::string&)> done) override {
        if (done) done("");
    }
};

} // namespace

FileProviderDomains& fileProviderDomains() {
    return slotOf<FileProviderDomains>().get([] { return std::make_shared<AbsentDomains>(); });
}

std::shared_ptr<FileProviderDomains> setFileProviderDomains(std::shared_ptr<FileProviderDomains> f) {
    return slotOf<FileProviderDomains>().set(std::move(f));
}

} // namespace platform
