// The RMM check-in reply, as bytes from the server, through the whole reply applier (with the
// hand-offs that do nothing, so no tool runs and nothing leaves the process).
#include "FuzzSupport.h"
#include "main/Config.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "rmm/Rmm.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

// Answers every request at once with the current input as a 200 reply.
class ReplyTransport : public platform::HttpTransport {
public:
    std::string body;
    std::shared_ptr<platform::HttpTask> start(const platform::HttpRequest&,
                                              std::function<void(platform::HttpResponse)> done) override {
        platform::HttpResponse r;
        r.status = 200;
        r.body = body;
        done(std::move(r));
        return nullptr;
    }
};

struct Setup {
    std::shared_ptr<ReplyTransport> transport = std::make_shared<ReplyTransport>();
    std::shared_ptr<Rmm> agent;
    Setup() {
        static char dir[] = "/tmp/qv-fuzz-checkin-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        // Every run of the replay program makes one; none is left behind.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
        platform::setRoot(std::string(dir) + "/root");
        platform::setHome(std::string(dir) + "/home");
        platform::setDefaults(platform::makeMemoryDefaults());
        platform::setSecretStore(platform::SecretTier::DataProtection, platform::makeMemorySecretStore());
        platform::setSecretStore(platform::SecretTier::Legacy, platform::makeMemorySecretStore());
        platform::setNoMainLoop();
        platform::defaults().set("qv_server", "http://127.0.0.1:9");
        platform::setHttpTransport(transport);
        agent = Rmm::make();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* s = new Setup;
    s->transport->body = qvfuzz::text(data, size);
    s->agent->cycleForTests("fuzz-key");
    return 0;
}
