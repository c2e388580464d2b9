// In-process notifications. Handlers run outside the centre's lock, so a handler may observe,
// remove or post itself; once remove() returns, that observer is not started again.
#include "platform/NotificationCenter.h"

#include "platform/Dispatch.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Observer {
    std::string name;
    std::function<void()> handler;
    Queue* queue = nullptr;
    std::atomic<bool> removed{false};
};

class Center : public NotificationCenter {
public:
    Token observe(const std::string& name, std::function<void()> handler, Queue* queue) override {
        auto o = std::make_shared<Observer>();
        o->name = name;
        o->handler = std::move(handler);
        o->queue = queue;
        std::lock_guard g(m_);
        Token t = ++next_;
        observers_.emplace(t, std::move(o));
        return t;
    }

    void remove(Token token) override {
        std::shared_ptr<Observer> gone;
        std::lock_guard g(m_);
        auto it = observers_.find(token);
        if (it == observers_.end()) return;
        gone = std::move(it->second);
        gone->removed = true;
        observers_.erase(it);
    }

    void post(const std::string& name) override {
        std::vector<std::shared_ptr<Observer>> hit;
        {
            std::lock_guard g(m_);
            for (auto& [t, o] : observers_)
                if (o->name == name) hit.push_back(o);
        }
        for (auto& o : hit) {
            if (o->removed) continue;
            if (o->queue) {
                o->queue->async([o] {
                    if (!o->removed) o->handler();
                });
            } else if (o->handler) {
                o->handler();
            }
        }
    }

private:
    std::mutex m_;
    std::map<Token, std::shared_ptr<Observer>> observers_;
    Token next_ = 0;
};

} // namespace

std::shared_ptr<NotificationCenter> makeNotificationCenter() { return std::make_shared<Center>(); }

} // namespace platform
