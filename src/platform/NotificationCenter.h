#pragma once
// In-process notifications by name.
#include <functional>
#include <memory>
#include <string>

namespace platform {

class Queue;

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    using Token = unsigned long;
    // The handler runs on `queue` when given, else synchronously on the posting thread.
    virtual Token observe(const std::string& name, std::function<void()> handler, Queue* queue = nullptr) = 0;
    virtual void remove(Token token) = 0;
    virtual void post(const std::string& name) = 0;
};

NotificationCenter& notificationCenter();
std::shared_ptr<NotificationCenter> setNotificationCenter(std::shared_ptr<NotificationCenter> n);
std::shared_ptr<NotificationCenter> makeNotificationCenter();

} // namespace platform
