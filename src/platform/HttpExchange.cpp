// Waiting for one HTTP answer, for callers already off the main thread.
#include "platform/HttpTransport.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

std::optional<HttpResponse> exchange(const HttpRequest& request, double wait) {
    struct Box {
        std::mutex lock;
        std::condition_variable signal;
        bool done = false;
        HttpResponse response;
    };
    auto box = std::make_shared<Box>();
    auto task = httpTransport().start(request, [box](HttpResponse r) {
        std::lock_guard g(box->lock);
        box->response = std::move(r);
        box->done = true;
        box->signal.notify_all();
    });
    std::unique_lock lk(box->lock);
    if (!box->signal.wait_for(lk, std::chrono::duration<double>(wait), [&] { return box->done; })) {
        lk.unlock();
        if (task) task->cancel();  // nobody waits for it any more
        return std::nullopt;
    }
    return std::move(box->response);
}

} // namespace platform
