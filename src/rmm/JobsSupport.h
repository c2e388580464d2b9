#pragma once
// Pieces shared by the job runner and the built-in jobs.
#include <cstdint>
#include <string>

#include "platform/Paths.h"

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
class JobFolder : public platform::PrivateFolder {
public:
    explicit JobFolder(int64_t jobId) : platform::PrivateFolder("qvrmm-" + std::to_string(jobId) + "-") {}
};

// The first 8 characters of a new UUID.
std::string shortUuid();

} // namespace Jobs::detail
