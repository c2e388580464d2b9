#pragma once
// The environment a built program is started with: this process's own, with some names set.
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

// After <unistd.h>, which may declare it first, with C linkage.
extern char** environ;

namespace qvtest {

class ChildEnvironment {
public:
    ChildEnvironment() {
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            vars_[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
        }
    }
    std::string& operator[](const std::string& name) { return vars_[name]; }
    // "NAME=value" entries ending in null, for posix_spawn; valid until this object changes.
    char** envp() {
        entries_.clear();
        for (const auto& [k, v] : vars_) entries_.push_back(k + "=" + v);
        pointers_.clear();
        for (auto& s : entries_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::map<std::string, std::string> vars_;
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

} // namespace qvtest
