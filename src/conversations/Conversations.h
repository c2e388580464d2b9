#pragma once
// The conversation windows as the tray reaches them: each is built on first use, kept and
// presented again on every open, and closed and released at sign-out. Main thread only.
#include "conversations/AssistantWindow.h"
#include "conversations/ChatWindow.h"
#include "seams/TrayFeatures.h"

#include <memory>

class Conversations : public ConversationsFeature {
public:
    bool hasAssistant() const override { return true; }
    bool hasChat() const override { return true; }
    bool chatWindowVisible() const override { return chat_ && chat_->isVisible(); }
    void openAssistant(const std::string& key, const std::string& assistantName, const std::string& userName,
                       std::function<void()> onSecurityCentre, OverflowMenuProvider overflow) override;
    void openChat(const std::string& key) override;
    void closeAll() override;

    std::shared_ptr<AssistantWindow> assistant() const { return assistant_; }
    std::shared_ptr<ChatWindow> chat() const { return chat_; }

private:
    std::shared_ptr<AssistantWindow> assistant_;
    std::shared_ptr<ChatWindow> chat_;
};
