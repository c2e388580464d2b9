#pragma once
// The File Provider domains that show a cloud drive as a Finder location. This platform has no
// File Provider: adding a domain fails with that reason, and removing one succeeds (there is
// never one to remove); neither prints anything.
#include <functional>
#include <memory>
#include <string>

namespace platform {

class FileProviderDomains {
public:
    virtual ~FileProviderDomains() = default;
    // `done` gets "" on success or the error's description; it may run on any thread.
    virtual void add(const std::string& identifier, const std::string& displayName,
                     std::function<void(const std::string& error)> done) = 0;
    virtual void remove(const std::string& identifier, const std::string& displayName,
                        std::function<void(const std::string& error)> done) = 0;
};

FileProviderDomains& fileProviderDomains();
std::shared_ptr<FileProviderDomains> setFileProviderDomains(std::shared_ptr<FileProviderDomains> f);

} // namespace platform
