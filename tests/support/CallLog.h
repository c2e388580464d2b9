#pragma once
// Calls made to test twins, in the order they happened; safe to add from any thread.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

struct CallLog {
    std::mutex m;
    std::vector<std::string> calls;
    void add(const std::string& c) {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(c);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(m);
        return calls;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        calls.clear();
    }
    bool has(const std::string& c) {
        std::lock_guard<std::mutex> g(m);
        return std::find(calls.begin(), calls.end(), c) != calls.end();
    }
};

} // namespace qvtest
