#pragma once
// Makes a settings file unreadable for the settings layer for good (`error`: EACCES or EPERM):
// through its fault hook, since root reads anything, and, for a user who is not root, also by its
// permissions. The hook names the file by its inode, so a new file put in its place reads normally.
#include "platform/Defaults.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace qvtest {

inline void makeSettingsUnreadable(const std::string& file, int error = EACCES) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    platform::setDefaultsFaults({[ino = st.st_ino, error](const std::string& f) {
                                     struct stat now {};
                                     return ::stat(f.c_str(), &now) == 0 && now.st_ino == ino ? error : 0;
                                 },
                                 nullptr});
    ::chmod(file.c_str(), 0);
}

} // namespace qvtest
