// Strings read out of property lists: by their stored length, and never one with a NUL inside
// (libplist's own accessor aborts the process on those), from the XML and the binary form; and
// the one reader of a bundle's version.
#include "platform/Plist.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// {"k": text} in the binary form, the text as UTF-16 (libplist turns it into UTF-8 when it reads
// it), written by hand: the dictionary, the key and the string as objects 0 to 2, one-byte
// offsets and references.
std::string binaryDict(const std::u16string& text) {
    std::string b = "bplist00";
    std::vector<size_t> offsets;
    offsets.push_back(b.size());
    b += {char(0xD1), char(1), char(2)};
    offsets.push_back(b.size());
    b += {char(0x51), 'k'};
    offsets.push_back(b.size());
    if (text.size() < 15) b += char(0x60 | text.size());
    else b += {char(0x6F), char(0x10), char(text.size())};
    for (char16_t u : text) b += {char(u >> 8), char(u & 0xff)};
    const size_t table = b.size();
    for (size_t o : offsets) b += char(o);
    b += std::string(6, '\0') + char(1) + char(1);
    for (uint64_t v : {uint64_t(3), uint64_t(0), uint64_t(table)})
        for (int i = 7; i >= 0; --i) b += char((v >> (8 * i)) & 0xff);
    return b;
}

TEST(Plist, StringsByStoredLengthAndNoneWithANul) {
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string utf16;
        std::optional<std::string> read;
    } cases[] = {
        {"plain", "com.apple.security.root", u"com.apple.security.root", "com.apple.security.root"},
        {"empty", "", u"", ""},
        {"beyond ASCII", "caf\xc3\xa9", u"caf\u00e9", "caf\xc3\xa9"},
        {"a NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::nullopt},
        {"a NUL at the end", std::string("ab\0", 3), std::u16string(u"ab\0", 3), std::nullopt},
        {"a NUL at the start", std::string("\0ab", 3), std::u16string(u"\0ab", 3), std::nullopt},
    };
    for (bool binary : {false, true})
        for (const auto& c : cases) {
            if (binary && c.utf16.empty()) continue;  // libplist reads no empty UTF-16 string
            SCOPED_TRACE(std::string(c.what) + (binary ? " (binary)" : " (XML)"));
            const std::string doc = binary ? binaryDict(c.utf16)
                                           : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                             "<key>k</key><string>" + c.utf8 + "</string></dict></plist>\n";
            plist_t root = nullptr;
            plist_from_memory(doc.data(), static_cast<uint32_t>(doc.size()), &root);
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(platform::plistDictString(root, "k"), c.read);
            EXPECT_EQ(platform::plistString(plist_dict_get_item(root, "k")), c.read);
            plist_free(root);
        }
}

TEST(Plist, OnlyStringNodesAndDictionariesAnswer) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "n", plist_new_uint(3));
    plist_dict_set_item(dict, "s", plist_new_string("x"));
    EXPECT_EQ(platform::plistDictString(dict, "s"), "x");
    EXPECT_EQ(platform::plistDictString(dict, "n"), std::nullopt);
    EXPECT_EQ(platform::plistDictString(dict, "missing"), std::nullopt);
    EXPECT_EQ(platform::plistString(dict), std::nullopt);
    EXPECT_EQ(platform::plistString(nullptr), std::nullopt);
    EXPECT_EQ(platform::plistDictString(nullptr, "s"), std::nullopt);
    plist_t array = plist_new_array();
    EXPECT_EQ(platform::plistDictString(array, "s"), std::nullopt);
    plist_free(array);
    plist_free(dict);
}

// One reader for every comparison of a bundle's version (the updater, the forwarder, the health
// report): the short version, else the build number.
TEST(BundleVersion, ShortVersionElseBuildNumber) {
    TempDir tmp;
    const fs::path root = tmp.path();
    auto bundle = [&](const std::string& name, const std::string& plist) {
        const auto path = root / name;
        fs::create_directories(path / "Contents");
        std::ofstream(path / "Contents" / "Info.plist", std::ios::binary) << plist;
        return path.string();
    };
    auto xml = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>" +
               body + "</dict></plist>\n";
    };
    EXPECT_EQ(platform::bundleVersion(bundle(
                  "Both.app", xml("<key>CFBundleShortVersionString</key><string>2.4.1</string>"
                                  "<key>CFBundleVersion</key><string>2401</string>"))),
              "2.4.1");
    EXPECT_EQ(platform::bundleVersion(bundle("Build.app", xml("<key>CFBundleVersion</key><string>77</string>"))), "77");
    EXPECT_EQ(platform::bundleVersion(bundle("Number.app", xml("<key>CFBundleShortVersionString</key><integer>3</integer>"
                                                            "<key>CFBundleVersion</key><string>3.0</string>"))),
              "3.0");
    EXPECT_EQ(platform::bundleVersion(bundle("None.app", xml("<key>CFBundleName</key><string>x</string>"))), "");
    EXPECT_EQ(platform::bundleVersion(bundle("Garbage.app", "not a property list \xff")), "");
    // A NUL inside the version (libplist's own accessor would abort) is no version.
    EXPECT_EQ(platform::bundleVersion(bundle("Nul.app", xml("<key>CFBundleShortVersionString</key><string>1" +
                                                         std::string(1, '\0') + "9</string>"))),
              "");
    EXPECT_EQ(platform::bundleVersion((root / "Missing.app").string()), "");
    // A FIFO is not waited on, and a property list over the cap is not read.
    fs::create_directories(root / "Fifo.app" / "Contents");
    ASSERT_EQ(::mkfifo((root / "Fifo.app" / "Contents" / "Info.plist").c_str(), 0600), 0);
    EXPECT_EQ(platform::bundleVersion((root / "Fifo.app").string()), "");
    EXPECT_EQ(platform::bundleVersion(bundle("Big.app", xml("<key>CFBundleVersion</key><string>8</string>") +
                                                            std::string(16u << 20, '\n'))),
              "");
    EXPECT_EQ(platform::bundleVersion(bundle("Fits.app", xml("<key>CFBundleVersion</key><string>8</string>") +
                                                             std::string(1u << 20, '\n'))),
              "8");

    // The binary form reads the same.
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string("5.6"));
    char* bin = nullptr;
    uint32_t size = 0;
    plist_to_bin(dict, &bin, &size);
    plist_free(dict);
    ASSERT_NE(bin, nullptr);
    const std::string binary(bin, size);
    free(bin);
    EXPECT_EQ(platform::bundleVersion(bundle("Binary.app", binary)), "5.6");
}

} // namespace
