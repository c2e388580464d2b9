#pragma once
// Reading strings out of property lists parsed with libplist. libplist's own string accessor
// asserts that the text holds no NUL before its stored end, and that assertion is kept in
// release builds: a NUL inside a string from a server or a file would end the process. Every
// string read from a property list goes through here instead.
#include <optional>
#include <plist/plist.h>
#include <string>

namespace platform {

// The text of a string node, by its stored length; nothing when the node is missing, is not a
// string, or its text holds a NUL.
std::optional<std::string> plistString(plist_t node);
// The string under `key` of a dictionary node; nothing when `dict` is not a dictionary or the
// value is missing, not a string, or holds a NUL.
std::optional<std::string> plistDictString(plist_t dict, const char* key);
// A bundle's version, read alike by everyone who compares one: from <bundle>/Contents/Info.plist
// (XML or binary, a regular file of at most 16 MiB), CFBundleShortVersionString when it is a
// string, else CFBundleVersion when that is. A version with a NUL inside is no version, and the
// next key is not asked. "" when there is none.
std::string bundleVersion(const std::string& bundlePath);

} // namespace platform
