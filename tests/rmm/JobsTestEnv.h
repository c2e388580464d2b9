#pragma once
// What the job, signature and Screen Sharing tests share: a sandboxed platform, the fake
// provider server as the configured server, the scripted runner, a private TMPDIR, and an RSA
// key made with OpenSSL for signing scripts.
#include "main/Config.h"
#include "main/Json.h"
#include "main/RemoteLog.h"
#include "platform/Crypto.h"
#include "rmm/ScriptSig.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace jobstest {

inline const std::string trayKey = "tray-key-1";

// A child's result as the runner reports it.
inline platform::CommandResult result(int32_t exit, std::string out, std::string err = "", bool timedOut = false) {
    platform::CommandResult r;
    r.exit = exit;
    r.out = std::move(out);
    r.err = std::move(err);
    r.timedOut = timedOut;
    return r;
}

// A 2048-bit RSA key pair made once per process.
class TestKey {
public:
    static const TestKey& get() {
        static TestKey k;
        return k;
    }
    static const TestKey& other() {
        static TestKey k;
        return k;
    }

    // Standard base64 of the RS256 signature over `data`.
    std::string sign(const std::string& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        std::string sig;
        if (EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, pkey_, nullptr) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
            sig.resize(len);
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size());
            sig.resize(len);
        }
        EVP_MD_CTX_free(ctx);
        return platform::crypto::base64Encode(sig);
    }
    // The key reply of the script-key endpoint.
    nlohmann::json reply(const std::string& keyId) const {
        return {{"n", platform::crypto::base64Encode(n_)}, {"e", platform::crypto::base64Encode(e_)}, {"key_id", keyId}};
    }
    const std::string& modulus() const { return n_; }
    const std::string& exponent() const { return e_; }
    // OpenSSL's own PKCS #1 RSAPublicKey DER.
    std::string pkcs1Der() const {
        unsigned char* buf = nullptr;
        const int len = i2d_PublicKey(pkey_, &buf);
        std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len > 0 ? len : 0));
        OPENSSL_free(buf);
        return out;
    }

    ~TestKey() { EVP_PKEY_free(pkey_); }

private:
    TestKey() {
        pkey_ = EVP_RSA_gen(2048);
        n_ = bnParam(OSSL_PKEY_PARAM_RSA_N);
        e_ = bnParam(OSSL_PKEY_PARAM_RSA_E);
    }
    std::string bnParam(const char* name) const {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(pkey_, name, &bn);
        std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
        BN_free(bn);
        return out;
    }
    EVP_PKEY* pkey_ = nullptr;
    std::string n_, e_;
};

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A strict runner keyed by tool path (the job's files have random names, so whole-argv rules
// cannot match them). Every call is recorded; a tool without a rule fails the test.
class ToolRunner : public platform::CommandRunner {
public:
    using Result = platform::CommandResult;
    using Responder = std::function<Result(const platform::Command&)>;

    void on(const std::string& path, Responder r) {
        std::lock_guard<std::mutex> g(m_);
        rules_[path] = std::move(r);
    }
    void on(const std::string& path, Result r) {
        on(path, [r](const platform::Command&) { return r; });
    }
    std::vector<platform::Command> calls() const {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    std::vector<platform::Command> callsTo(const std::string& path) const {
        std::vector<platform::Command> out;
        for (const auto& c : calls())
            if (c.path == path) out.push_back(c);
        return out;
    }
    Result run(const platform::Command& c) override {
        Responder r;
        {
            std::lock_guard<std::mutex> g(m_);
            calls_.push_back(c);
            auto it = rules_.find(c.path);
            if (it != rules_.end()) r = it->second;
        }
        if (r) return r(c);
        ADD_FAILURE() << "unexpected command: " << c.path;
        Result res;
        res.exit = -1;
        res.err = "Could not start " + c.path + ": no such file";
        return res;
    }

private:
    mutable std::mutex m_;
    std::map<std::string, Responder> rules_;
    std::vector<platform::Command> calls_;
};

class ScopedToolRunner {
public:
    ScopedToolRunner() : runner_(std::make_shared<ToolRunner>()) { previous_ = platform::setCommandRunner(runner_); }
    ~ScopedToolRunner() { platform::setCommandRunner(previous_); }
    ToolRunner* operator->() { return runner_.get(); }
    ToolRunner& operator*() { return *runner_; }

private:
    std::shared_ptr<ToolRunner> runner_;
    std::shared_ptr<platform::CommandRunner> previous_;
};

class Env {
public:
    Env() {
        Config::setServer(server.baseUrl());
        const char* t = std::getenv("TMPDIR");
        if (t) previousTmp_ = t;
        hadTmp_ = t != nullptr;
        tmp = sandbox.tempDir() + "/tmp";
        std::filesystem::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        RemoteLog::resetForTests();
        ScriptSig::resetForTests();
    }
    ~Env() {
        if (hadTmp_) ::setenv("TMPDIR", previousTmp_.c_str(), 1);
        else ::unsetenv("TMPDIR");
        RemoteLog::resetForTests();
        ScriptSig::resetForTests();
    }

    // Job results posted so far, in order.
    std::vector<nlohmann::json> results() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requestsTo("/qvrmm/agent/result")) out.push_back(r.json());
        return out;
    }
    std::vector<nlohmann::json> reports() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requestsTo("/qvrmm/agent/script-sig-report")) out.push_back(r.json());
        return out;
    }
    // Names left in the job's temporary folder.
    std::vector<std::string> tmpLeft() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(tmp, ec)) out.push_back(e.path().string());
        return out;
    }
    std::string logText() const { return readText(RemoteLog::path()); }

    PlatformSandbox sandbox;
    qvtest::FakeProviderServer server;
    ScopedToolRunner runner;
    std::string tmp;

private:
    std::string previousTmp_;
    bool hadTmp_ = false;
};

// Runs a script job's call for real (zsh is installed with the build dependencies), with the
// job's arguments, environment and standard input, and optionally a shorter time-out.
inline ToolRunner::Responder realShell(double timeout = 0) {
    return [timeout](const platform::Command& c) {
        platform::Command real = c;
        if (timeout > 0) real.timeout = timeout;
        return platform::makeRealCommandRunner()->run(real);
    };
}

} // namespace jobstest
