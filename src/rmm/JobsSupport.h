#pragma once
// Pieces shared by the job runner and the built-in jobs.
#include <cstdint>
#include <string>

namespace Jobs::detail {

// Trims white space and line breaks (Unicode spaces included) at both ends.
std::string trim(const std::string& text);

// The run-as credential of one job; kept only in memory.
struct Credential {
    bool obtained = false;  // the service answered 200 with "ok" true
    std::string user;
    std::string password;
    std::string reason;  // why it was not obtained
};
Credential fetchCredential(int64_t jobId, const std::string& key);

// A folder of its own (0700) in the user's temporary folder for one job's files, created at
// once and removed with everything in it when the object goes.
class JobFolder {
public:
    explicit JobFolder(int64_t jobId);
    ~JobFolder();
    JobFolder(const JobFolder&) = delete;
    JobFolder& operator=(const JobFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // path()/name, or "" when the folder could not be made.
    std::string file(const std::string& name) const;
    // Creates path()/name with mode 0600 from the first byte and writes the data; false on any fault
    // (a half-written file is removed).
    bool write(const std::string& name, const std::string& data) const;
    // Removes the folder and what it holds now (also done by the destructor).
    void remove();

private:
    std::string path_;
};

// The first 8 characters of a new UUID.
std::string shortUuid();

} // namespace Jobs::detail
