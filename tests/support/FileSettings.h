#pragma once
// The settings of one domain in their real file under the home folder, in place of the in-memory
// defaults, for as long as this lives (the settings' faults are cleared at the end). For tests of
// what the user sees when the file cannot be read or written.
//
//     PlatformSandbox sb;
//     qvtest::FileSettings settings("com.quorvell.agent");
//     settings.failReads(EMFILE);   // the file cannot be read for now from the next call on
//
// Where reads fail from the very first, nothing may read the settings before failReads():
//
//     qvtest::FileSettings settings("com.quorvell.agent");
//     settings.write({{"qv_server", server.baseUrl()}});
//     settings.failReads(EIO);
#include "platform/Defaults.h"
#include "platform/Paths.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace qvtest {

class FileSettings {
public:
    explicit FileSettings(const std::string& domain)
        : file_(platform::home() + "/Library/Preferences/" + domain + ".json"),
          previous_(platform::setDefaults(platform::makeFileDefaults(domain))) {}
    ~FileSettings() {
        platform::setDefaultsFaults({});
        platform::setDefaults(previous_);
    }
    FileSettings(const FileSettings&) = delete;
    FileSettings& operator=(const FileSettings&) = delete;

    const std::string& file() const { return file_; }
    // What the file holds ("" when it cannot be read).
    std::string contents() const {
        std::string text;
        platform::readFile(file_, text);
        return text;
    }
    // Puts `values` in the file as another process would, without reading it through the settings:
    // a test whose reads fail from the first gives the file its values first.
    void write(const nlohmann::json& values) {
        platform::makeDirs(file_.substr(0, file_.rfind('/')), 0700);
        platform::writeFileAtomic(file_, values.dump(), 0600);
    }
    // Every read of the file fails with `error` from the next call on: the file is written again
    // as it is, as another process may have done, so that the next call reads it.
    void failReads(int error) {
        const std::string text = contents();
        if (!text.empty()) platform::writeFileAtomic(file_, text, 0600);
        platform::setDefaultsFaults(
            {[file = file_, error](const std::string& f) { return f == file ? error : 0; }, nullptr});
    }

private:
    const std::string file_;
    std::shared_ptr<platform::Defaults> previous_;
};

} // namespace qvtest
