#include "platform/FileProvider.h"

#include <cstdio>
#include <mutex>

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

std::mutex& slotLock() {
    static std::mutex m;
    return m;
}
std::shared_ptr<FileProviderDomains>& slot() {
    static auto* s = new std::shared_ptr<FileProviderDomains>();
    return *s;
}

} // namespace

FileProviderDomains& fileProviderDomains() {
    std::lock_guard<std::mutex> g(slotLock());
    if (!slot()) slot() = std::make_shared<LoggingDomains>();
    return *slot();
}

std::shared_ptr<FileProviderDomains> setFileProviderDomains(std::shared_ptr<FileProviderDomains> f) {
    std::lock_guard<std::mutex> g(slotLock());
    std::swap(slot(), f);
    return f;
}

} // namespace platform
