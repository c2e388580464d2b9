#pragma once
// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction. A folder
// in it that a test left without the owner's rights (to check an unreadable one) is given them
// back first; what still cannot be removed fails the test.
//
//     TempDir dir;
//     writeFile(dir.path() + "/a.txt", ...);   // or dir.file("a.txt")
#include <string>

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
