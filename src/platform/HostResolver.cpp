#include "platform/HostResolver.h"

#include "platform/Slot.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {
namespace {

class SystemResolver : public HostResolver {
public:
    HostLookup lookup(const std::string& host, bool ipv4Only) override {
        HostLookup out;
        addrinfo hints{};
        hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
        if (rc != 0) {
            // "No such host" as the resolver says it; anything else is a failed lookup.
            out.outcome = (rc == EAI_NONAME
#ifdef EAI_NODATA
                           || rc == EAI_NODATA
#endif
                           )
                              ? HostLookup::Outcome::NoSuchHost
                              : HostLookup::Outcome::Failed;
            return out;
        }
        for (addrinfo* a = list; a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            if (a->ai_family == AF_INET)
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
            else if (a->ai_family == AF_INET6)
                ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
            if (text[0]) out.addresses.emplace_back(text);
        }
        ::freeaddrinfo(list);
        out.outcome = HostLookup::Outcome::Found;
        return out;
    }
};

} // namespace

HostResolver& hostResolver() {
    return slotOf<HostResolver>().get([] { return makeSystemHostResolver(); });
}

std::shared_ptr<HostResolver> setHostResolver(std::shared_ptr<HostResolver> r) {
    return slotOf<HostResolver>().set(std::move(r));
}

std::shared_ptr<HostResolver> makeSystemHostResolver() { return std::make_shared<SystemResolver>(); }

} // namespace platform
