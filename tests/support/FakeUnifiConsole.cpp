#include "support/FakeUnifiConsole.h"

#include "support/TestDohServer.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include <chrono>
#include <stdexcept>

namespace qvtest {
namespace {

nlohmann::json list(const std::string& what) {
    if (what == "health") return {{{"subsystem", "wan"}, {"status", "ok"}}, {{"subsystem", "wlan"}, {"num_user", 14}}};
    if (what == "device") return {{{"mac", "74:ac:b9:01:02:03"}, {"model", "U6LR"}, {"name", "Office AP"}}};
    if (what == "sta") return {{{"mac", "3c:22:fb:a1:7e:04"}, {"hostname", "alices-mba"}}};
    return {{{"name", "Default"}, {"purpose", "corporate"}, {"ip_subnet", "192.168.1.1/24"}}};
}

} // namespace

FakeUnifiConsole::FakeUnifiConsole(Kind kind, std::string user, std::string password, int port)
    : kind_(kind), user_(std::move(user)), password_(std::move(password)) {
    // One certificate for every console of the run: key generation is the slow part.
    static const TestCa::Leaf leaf = [] { return TestCa().issue({"localhost"}, {"127.0.0.1"}); }();
    BIO* cb = BIO_new_mem_buf(leaf.certPem.data(), int(leaf.certPem.size()));
    BIO* kb = BIO_new_mem_buf(leaf.keyPem.data(), int(leaf.keyPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    server_ = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);

    const bool os = kind_ == Kind::Os;
    const std::string signIn = os ? "/api/auth/login" : "/api/login";
    const std::string sitePrefix = os ? "/proxy/network/api/s/" : "/api/s/";

    server_->Post(".*", [this, signIn](const httplib::Request& req, httplib::Response& res) {
        record({"POST", req.path, req.body, req.get_header_value("Cookie")});
        if (req.path != signIn || kind_ == Kind::PlainPage) {
            res.status = 404;
            return;
        }
        std::lock_guard<std::mutex> g(lock_);
        if (forced_) {
            res.status = *forced_;
            return;
        }
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        const bool good = body.is_object() && body.value("username", "") == user_ && body.value("password", "") == password_;
        res.status = good ? 200 : 401;
        if (good) res.set_header("Set-Cookie", std::string(kCookie) + "; Path=/; Secure; HttpOnly");
        res.set_content(good ? "{\"meta\":{\"rc\":\"ok\"},\"data\":[]}" : "{\"meta\":{\"rc\":\"error\",\"msg\":\"api.err.Invalid\"}}",
                        "application/json");
    });
    server_->Get(".*", [this, sitePrefix, os](const httplib::Request& req, httplib::Response& res) {
        const std::string cookie = req.get_header_value("Cookie");
        record({"GET", req.path, "", cookie});
        if (kind_ == Kind::PlainPage) {
            res.set_content("<html><title>UniFi OS</title></html>", "text/html");
            return;
        }
        if (os && req.path == "/api/system") {
            res.set_content("{\"name\":\"Office UDM\",\"hardware\":{\"shortname\":\"UDMPRO\",\"name\":\"Dream Machine Pro\"},"
                            "\"version\":\"4.0.6\"}",
                            "application/json");
            return;
        }
        if (!os && req.path == "/status") {
            res.set_content("{\"meta\":{\"rc\":\"ok\",\"up\":true,\"server_version\":\"7.5.187\"},\"data\":[]}", "application/json");
            return;
        }
        if (req.path.rfind(sitePrefix, 0) != 0) {
            res.status = 404;
            return;
        }
        if (cookie.find(kCookie) == std::string::npos) {
            res.status = 401;
            res.set_content("{\"meta\":{\"rc\":\"error\",\"msg\":\"api.err.LoginRequired\"},\"data\":[]}", "application/json");
            return;
        }
        const std::string rest = req.path.substr(sitePrefix.size());  // <site>/stat/health …
        const auto slash = rest.find('/');
        const std::string site = rest.substr(0, slash), what = rest.substr(rest.rfind('/') + 1);
        nlohmann::json body{{"meta", {{"rc", "ok"}}}, {"data", list(what)}};
        for (size_t i = 1; what == "sta" && i < clients_; ++i)
            body["data"].push_back({{"mac", "3c:22:fb:00:00:00"}, {"hostname", "client-" + std::to_string(i)},
                                    {"user_agent", std::string(200, 'u')}});
        body["data"][0]["site"] = site;
        res.set_content(body.dump(), "application/json");
    });

    if (port == 0)
        port_ = server_->bind_to_any_port("127.0.0.1");
    else
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    if (port_ <= 0) throw std::runtime_error("fake console: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUnifiConsole::~FakeUnifiConsole() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeUnifiConsole::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeUnifiConsole::forceSignInStatus(int status) {
    std::lock_guard<std::mutex> g(lock_);
    forced_ = status;
}

std::vector<FakeUnifiConsole::Request> FakeUnifiConsole::requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

void FakeUnifiConsole::record(Request r) {
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(std::move(r));
}

} // namespace qvtest
