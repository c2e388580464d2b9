#include "conversations/Conversations.h"

void Conversations::openAssistant(const std::string& key, const std::string& assistantName,
                                  const std::string& userName, std::function<void()> onSecurityCentre,
                                  OverflowMenuProvider overflow) {
    if (!assistant_) {
        assistant_ = AssistantWindow::create(key, assistantName, userName, std::move(onSecurityCentre));
        // The tray's overflow menu, just below the button.
        assistant_->onHamburger = [overflow](platform::View& button) {
            if (overflow) platform::ui().popUpMenu(overflow(), button, 0, button.frame().height + 4);
        };
    }
    assistant_->present();
}

void Conversations::openChat(const std::string& key) {
    if (!chat_) chat_ = ChatWindow::create(key);
    chat_->present();
}

void Conversations::closeAll() {
    if (chat_) chat_->close();
    chat_.reset();
    if (assistant_) assistant_->close();
    assistant_.reset();
}
