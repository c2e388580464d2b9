#pragma once
// The system resolver: one blocking host-name lookup (getaddrinfo on Linux). Tests install a
// scripted fake (tests/support/FakeHostResolver.h).
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct HostLookup {
    enum class Outcome { Found, NoSuchHost, Failed };
    Outcome outcome = Outcome::Failed;
    std::vector<std::string> addresses;  // numeric, in the resolver's order (Found only)
};

class HostResolver {
public:
    virtual ~HostResolver() = default;
    // Stream-socket addresses of `host`; IPv4 only when `ipv4Only`, else any family.
    virtual HostLookup lookup(const std::string& host, bool ipv4Only) = 0;
};

HostResolver& hostResolver();
std::shared_ptr<HostResolver> setHostResolver(std::shared_ptr<HostResolver> r);
std::shared_ptr<HostResolver> makeSystemHostResolver();

} // namespace platform
