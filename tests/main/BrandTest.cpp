#include "main/Brand.h"

#include "platform/HttpTransport.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "support/PlatformSandbox.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

using platform::Color;

// Answers every request from a table on its own thread and records what was asked.
class FakeHttp : public platform::HttpTransport {
public:
    ~FakeHttp() override {
        for (auto& t : threads_) t.join();
    }
    std::shared_ptr<platform::HttpTask> start(const platform::HttpRequest& request,
                                              std::function<void(platform::HttpResponse)> done) override {
        std::lock_guard<std::mutex> g(m_);
        requests.push_back(request);
        platform::HttpResponse r;
        auto it = replies.find(request.url);
        if (it != replies.end()) {
            r.status = 200;
            r.body = it->second;
        } else {
            r.error = "no route";
        }
        threads_.emplace_back([done, r] { done(r); });
        return nullptr;
    }
    std::vector<platform::HttpRequest> requests;
    std::map<std::string, std::string> replies;

private:
    std::mutex m_;
    std::vector<std::thread> threads_;
};

std::string png(size_t size) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    s.resize(size, 'p');
    return s;
}

class BrandTest : public ::testing::Test {
protected:
    BrandTest() {
        Brand::resetForTests();
        previousHttp_ = platform::setHttpTransport(http);
        token_ = platform::notificationCenter().observe(Brand::changed, [this] { ++posted; });
    }
    ~BrandTest() override {
        platform::notificationCenter().remove(token_);
        platform::setHttpTransport(previousHttp_);
        Brand::resetForTests();
    }

    // Runs update and delivers what it queued on the main queue.
    void update(const std::optional<JsonDict>& brand, const std::optional<JsonDict>& features) {
        Brand::update(brand, features);
        vt.runUntilIdle();
    }
    std::string cacheFile() const { return sb.home() + "/Library/Application Support/Quorvell/tray-brand.json"; }
    JsonDict cache() const {
        std::string text;
        platform::readFile(cacheFile(), text);
        return JsonDict::parse(text, nullptr, false);
    }
    bool logoExists() const {
        struct stat st {};
        return ::stat(Brand::logoFile().c_str(), &st) == 0;
    }

    PlatformSandbox sb;
    VirtualTime vt;
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    int posted = 0;

private:
    std::shared_ptr<platform::HttpTransport> previousHttp_;
    platform::NotificationCenter::Token token_ = 0;
};

JsonDict acme() {
    return JsonDict{{"custom", true}, {"company", "Acme"}, {"prefix", "AC"}, {"psa_name", "Acme Desk"},
                    {"rmm_name", "Acme Watch"}, {"phone", "01 234 567"}};
}

TEST_F(BrandTest, BuiltInBrandChangesNothing) {
    for (const char* t : {"QV Secure Connect", "Call Quorvell Support on 0800 555 0143", ""})
        EXPECT_EQ(Brand::fix(t), t);
    for (const char* f : {"vpn", "chat", "anything"}) EXPECT_TRUE(Brand::on(f));
    EXPECT_EQ(Brand::accent(), std::nullopt);
    EXPECT_EQ(Brand::logo(), std::nullopt);
    EXPECT_EQ(Brand::phone(), "0800 555 0143");
    EXPECT_EQ(Brand::dir(), sb.home() + "/Library/Application Support/Quorvell");
}

TEST_F(BrandTest, CustomWithDefaults) {
    update(JsonDict{{"custom", true}}, std::nullopt);
    EXPECT_TRUE(Brand::custom());
    EXPECT_EQ(Brand::company(), "Quorvell");
    EXPECT_EQ(Brand::supportName(), "Quorvell Support");
    EXPECT_EQ(Brand::prefix(), "QV");
    EXPECT_EQ(Brand::accent(), std::nullopt);
    EXPECT_EQ(posted, 1);  // custom went from 0 to 1

    // Values of the wrong type or empty count as missing; "custom" must be a JSON Boolean.
    update(JsonDict{{"custom", true}, {"company", 7}, {"support_name", ""}, {"accent", "#00FF00"}}, std::nullopt);
    EXPECT_EQ(Brand::company(), "Quorvell");
    EXPECT_EQ(Brand::accent(), Color::rgb255(0, 255, 0));
    update(JsonDict{{"custom", 1}, {"company", "Acme"}}, std::nullopt);
    EXPECT_FALSE(Brand::custom());
    EXPECT_EQ(Brand::company(), "Quorvell");
}

TEST_F(BrandTest, FixRules) {
    update(acme(), std::nullopt);
    EXPECT_EQ(Brand::supportName(), "Acme Support");
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"Quorvell Support", "Acme Support"},
        {"Call Quorvell", "Call Acme"},
        {"QV Secure Connect", "AC Secure Connect"},
        {"Open QV 2 now", "Open AC 2 now"},
        {"About QV", "About QV"},                       // ends the text
        {"QVPN is on", "QVPN is on"},                   // followed by a letter
        {"QV is great", "QV is great"},                 // blank and a lower-case word
        {"XQV Secure", "XQV Secure"},                   // follows a letter
        {"_QV Secure 9QV Secure", "_QV Secure 9QV Secure"},
        {"éQV Secure", "éQV Secure"},                   // follows a letter beyond ASCII
        {"QV Secure and QV Shield", "AC Secure and AC Shield"},
        {"DA VEV and DO DUV", "DA VEV and DO DUV"},     // none of the triggers
        {"Quorvell DA VEV and DO DUV", "Acme Acme Desk and Acme Watch"},
        {"Phone 0800 555 0143 or 0800 5550143", "Phone 01 234 567 or 01 234 567"},
        {"Nothing to see", "Nothing to see"},
    };
    for (const auto& c : cases) EXPECT_EQ(Brand::fix(c.in), c.out) << c.in;

    // A prefix that looks like a replacement template is inserted as it is.
    update(JsonDict{{"custom", true}, {"prefix", "$0\\1"}}, std::nullopt);
    EXPECT_EQ(Brand::fix("QV Secure"), "$0\\1 Secure");
}

TEST_F(BrandTest, AccentParsing) {
    struct Case { const char* hex; std::optional<Color> want; };
    const Case cases[] = {
        {"#F15A22", Color::rgb255(241, 90, 34)},
        {" \t#f15a22 ", Color::rgb255(241, 90, 34)},
        {"F15A22", std::nullopt},
        {"#F15A2", std::nullopt},
        {"#F15A2200", std::nullopt},
        {"#+15A22", std::nullopt},
        {"#G15A22", std::nullopt},
        {"# F15A2", std::nullopt},
        {"", std::nullopt},
        {"#000000", Color::rgb255(0, 0, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(Brand::colorFromHex(c.hex), c.want) << c.hex;

    update(JsonDict{{"custom", true}, {"accent", "#F15A22"}}, std::nullopt);
    EXPECT_EQ(Brand::accent(), Color::rgb255(241, 90, 34));
    update(JsonDict{{"custom", true}, {"accent", "F15A22"}}, std::nullopt);
    EXPECT_EQ(Brand::accent(), std::nullopt);
}

TEST_F(BrandTest, FeatureSwitches) {
    update(std::nullopt, JsonDict{{"vpn", false}, {"chat", "no"}, {"portal", 0}, {"tickets", 2}});
    EXPECT_FALSE(Brand::on("vpn"));
    EXPECT_TRUE(Brand::on("chat"));
    EXPECT_FALSE(Brand::on("portal"));
    EXPECT_TRUE(Brand::on("tickets"));
    EXPECT_EQ(posted, 0);
    update(std::nullopt, JsonDict{{"chat", true}});
    EXPECT_TRUE(Brand::on("vpn"));
}

TEST_F(BrandTest, CacheFileAndFeaturesOnlyUpdate) {
    update(acme(), JsonDict{{"vpn", false}});
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(cache(), (JsonDict{{"brand", acme()}, {"features", {{"vpn", false}}}}));

    update(std::nullopt, JsonDict{{"chat", false}});
    EXPECT_EQ(posted, 1);  // features alone post nothing
    EXPECT_EQ(cache(), (JsonDict{{"brand", acme()}, {"features", {{"chat", false}}}}));

    update(acme(), std::nullopt);  // same brand again: nothing to announce
    EXPECT_EQ(posted, 1);

    // Next launch starts from the cache without posting.
    Brand::resetForTests();
    Brand::loadCache();
    vt.runUntilIdle();
    EXPECT_EQ(Brand::company(), "Acme");
    EXPECT_FALSE(Brand::on("chat"));
    EXPECT_EQ(posted, 1);
}

TEST_F(BrandTest, CacheWithoutEarlierFileOrWithBadFile) {
    update(std::nullopt, JsonDict{{"vpn", true}});
    EXPECT_EQ(cache(), (JsonDict{{"brand", JsonDict::object()}, {"features", {{"vpn", true}}}}));

    std::ofstream(cacheFile()) << "[1,2]";
    Brand::resetForTests();
    Brand::loadCache();
    EXPECT_FALSE(Brand::custom());
    update(acme(), std::nullopt);
    EXPECT_EQ(cache(), (JsonDict{{"brand", acme()}, {"features", JsonDict::object()}}));
}

TEST_F(BrandTest, LogoFetchRules) {
    const std::string url = "https://cdn.example/logo.png";
    http->replies[url] = png(100);
    http->replies["HTTPS://CDN.EXAMPLE/big.png"] = png(4194304);
    http->replies["https://cdn.example/max.png"] = png(4194303);
    http->replies["https://cdn.example/eight.png"] = png(8);
    http->replies["https://cdn.example/gif.png"] = "GIF89a-not-a-png";

    auto brand = [](const std::string& ver, const std::string& logoUrl) {
        return JsonDict{{"custom", true}, {"logo_ver", ver}, {"logo_url", logoUrl}};
    };

    update(brand("1", "http://cdn.example/logo.png"), std::nullopt);
    EXPECT_TRUE(http->requests.empty());  // never over plain http

    update(brand("2", url), std::nullopt);
    ASSERT_EQ(http->requests.size(), 1u);
    EXPECT_EQ(http->requests[0].method, "GET");
    EXPECT_LE(http->requests[0].timeout, 60);
    EXPECT_TRUE(logoExists());
    EXPECT_EQ(Brand::logo(), Brand::logoFile());
    auto img = Brand::menuBarImage();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size, 18);
    EXPECT_FALSE(img->isTemplate);

    update(brand("2", url), std::nullopt);
    EXPECT_EQ(http->requests.size(), 1u);  // same version, file there: no fetch
    ::unlink(Brand::logoFile().c_str());
    update(brand("2", url), std::nullopt);
    EXPECT_EQ(http->requests.size(), 2u);  // same version, file gone: fetch again
    EXPECT_TRUE(logoExists());

    // Rejected downloads leave the earlier file alone.
    std::string good;
    platform::readFile(Brand::logoFile(), good);
    int ver = 3;
    for (const char* bad : {"https://cdn.example/eight.png", "HTTPS://CDN.EXAMPLE/big.png",
                            "https://cdn.example/gif.png", "https://cdn.example/missing.png", "not a url"}) {
        update(brand(std::to_string(ver++), bad), std::nullopt);
        std::string now;
        platform::readFile(Brand::logoFile(), now);
        EXPECT_EQ(now, good) << bad;
    }
    EXPECT_EQ(http->requests.back().url, "https://cdn.example/missing.png");  // capital HTTPS was fetched too
    update(brand(std::to_string(ver++), "https://cdn.example/max.png"), std::nullopt);
    std::string now;
    platform::readFile(Brand::logoFile(), now);
    EXPECT_EQ(now.size(), 4194303u);

    // A custom brand without a logo version keeps the file but shows no logo.
    update(JsonDict{{"custom", true}}, std::nullopt);
    EXPECT_TRUE(logoExists());
    EXPECT_EQ(Brand::logo(), std::nullopt);

    // Back to the built-in brand: the file goes.
    update(JsonDict{{"custom", false}}, std::nullopt);
    EXPECT_FALSE(logoExists());
    EXPECT_EQ(Brand::menuBarImage(), std::nullopt);
}

TEST_F(BrandTest, LogoMustLookLikePng) {
    update(JsonDict{{"custom", true}, {"logo_ver", "1"}}, std::nullopt);  // no address: no fetch
    platform::writeFileAtomic(Brand::logoFile(), std::string("\x89P-not-really", 13));
    EXPECT_EQ(Brand::logo(), std::nullopt);
    platform::writeFileAtomic(Brand::logoFile(), png(20));
    EXPECT_EQ(Brand::logo(), Brand::logoFile());
}

TEST_F(BrandTest, ReadersRaceWithUpdates) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            Brand::fix("QV Secure Connect by Quorvell");
            Brand::on("vpn");
            Brand::accent();
            Brand::company();
        }
    });
    for (int i = 0; i < 60; ++i)
        Brand::update(JsonDict{{"custom", i % 2 == 0}, {"company", "C" + std::to_string(i)}, {"accent", "#010203"}},
                      JsonDict{{"vpn", i % 3 == 0}});
    stop = true;
    reader.join();
    vt.runUntilIdle();
    EXPECT_EQ(posted, 60);
}

} // namespace
