#include "platform/FileProvider.h"
#include "platform/Slot.h"

#include <cstdio>

namespace platform {
namespace {

class LoggingDomains : public FileProviderDomains {
public:
    void add(const std::string& identifier, const std::string& displayName,
             std::function<void(const std::string&)> done) override {
        std::fprintf(stderr, "fileprovider: no File Provider on this platform; %s (%s) not added\n",
                     identifier.c_str(), displayName.c_str());
        if (done) done("File Provider is not available on this platform");
    }
    void remove(const std::string& identifier, const std::string& displayName,
                std::function<void(const std::string&)> done) override {
        std::fprintf(stderr, "fileprovider: no File Provider on this platform; %s (%s) not removed\n",
                     identifier.c_str(), displayName.c_str());
        if (done) done("File Provider is not available on this platform");
    }
};

} // namespace

FileProviderDomains& fileProviderDomains() {
    return slotOf<FileProviderDomains>().get([] { return std::make_shared<LoggingDomains>(); });
}

std::shared_ptr<FileProviderDomains> setFileProviderDomains(std::shared_ptr<FileProviderDomains> f) {
    return slotOf<FileProviderDomains>().set(std::move(f));
}

} // namespace platform
