// The process entry: one executable, five roles chosen from the arguments.
#include "main/Entry.h"
#include "main/Kind.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int unavailable(const char* role) {
    std::fprintf(stderr, "%s: this role is not part of this build yet\n", role);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    Entry::Choice choice = Entry::chooseMode(args);
    switch (choice.mode) {
    case Entry::Mode::DnsProxy:
        return unavailable("--dns-proxy");
    case Entry::Mode::DnsGuard:
        return unavailable("--dns-guard");
    case Entry::Mode::ZmService:
        return unavailable("--zm-service");
    case Entry::Mode::ZmSetup:
        return unavailable("--zm-setup");
    case Entry::Mode::MenuBar:
        return unavailable("menu-bar application");
    }
    return 0;
}
