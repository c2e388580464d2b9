#pragma once
// HTTPS JSON client for the provider's servers. Address: address(path).
#include "main/Json.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace Api {

struct Reply {
    int status = 0;                 // 0: no answer
    std::optional<JsonDict> json;   // the reply when it is a JSON object
};

using Completion = std::function<void(int status, std::optional<JsonDict> reply)>;
using AudioCompletion = std::function<void(std::optional<std::string> bytes)>;
using UploadCompletion = std::function<void(bool ok, std::optional<std::string> error)>;

// Config::server() + path; "" (no address: nothing is sent) while the settings have never been
// read. Every request to the provider's servers takes its address from here.
std::string address(const std::string& path);

void post(const std::string& path, const JsonDict& body, const std::optional<std::string>& key,
          double timeout, Completion completion);
void post(const std::string& path, const JsonDict& body, const std::optional<std::string>& key,
          Completion completion);  // 20 s
void postForAudio(const std::string& path, const JsonDict& body, const std::optional<std::string>& key,
                  double timeout, AudioCompletion completion);

Reply getSync(const std::string& path, const std::string& key, double timeout = 30);
Reply postSync(const std::string& path, const JsonDict& body, const std::string& key, double timeout = 30);
// As postSync, with a body already serialised as JSON text.
Reply postSyncText(const std::string& path, const std::string& jsonText, const std::string& key,
                   double timeout = 30);
Reply postRawSync(const std::string& path, const std::string& body, const std::string& key, double timeout = 30);

void upload(const std::string& path, const std::string& filePath, const std::string& key,
            UploadCompletion completion);
std::pair<bool, std::optional<std::string>> uploadSync(const std::string& path, const std::string& filePath,
                                                       const std::string& key, double timeout = 120);

// The multipart body for one file part (exposed for tests).
std::string multipartBody(const std::string& boundary, const std::string& fileName, const std::string& bytes);

} // namespace Api
