// The customer edition's menus against their golden text (tests/fixtures/menus).
#include "tray/MenuGolden.h"

namespace traytest {
namespace {

class CustomerGolden : public MenuGoldenTest, public ::testing::WithParamInterface<GoldenCase<CustomerGolden>> {
public:
    using C = GoldenCase<CustomerGolden>;

    void offer(const std::string& sha) {
        app->macUpdate = AppController::MacUpdate{"1.38.0", "https://dl.example.test/qv-1.38.0.pkg", sha};
        Brand::update(std::nullopt, JsonDict{{"portal", false}});
    }
    static JsonDict ticket(int n, const std::string& subject, const std::string& status, bool address = true) {
        return JsonDict{{"number", "C-" + std::to_string(n)},
                        {"subject", subject},
                        {"status", status},
                        {"url", address ? "https://psa.example.test/t/" + std::to_string(n) : ""}};
    }

    static std::vector<C> cases() {
        const std::string M = "customer-main.txt", O = "customer-overflow.txt";
        return {
            {M, "signed-out", C::Main, [](CustomerGolden& t) { t.app->setKey(std::nullopt); }},
            {M, "signed-in", C::Main, {}},
            {M, "empty-user-name", C::Main, [](CustomerGolden& t) { t.app->userName.clear(); }},
            {M, "assistant", C::Main, [](CustomerGolden& t) {
                 t.app->assistantOn = true;
                 t.app->assistantName = "Ava";
             }},
            {M, "tickets-16", C::Main, [](CustomerGolden& t) {
                 for (int i = 1; i <= 16; ++i) t.app->tickets.push_back(ticket(i, "Subject " + std::to_string(i), "Open"));
             }},
            {M, "tickets-cuts", C::Main, [](CustomerGolden& t) {
                 t.app->tickets = {ticket(1, "Calendar invites arrive twice since Tuesday ok", "Open"),
                                   ticket(2, "Scanner on the second floor saves blank pages!!", "Waiting on you"),
                                   ticket(3, "Without an address", "Open", false),
                                   ticket(4, "👍🏽 Thanks, the new laptop works well, one thing ", "")};
             }},
            {M, "tickets-no-address", C::Main, [](CustomerGolden& t) {
                 for (int i = 1; i <= 3; ++i) t.app->tickets.push_back(ticket(i, "Subject", "Open", false));
             }},
            {M, "security-centre-off", C::Main, [](CustomerGolden&) {
                 Brand::update(std::nullopt, JsonDict{{"security_centre", false}, {"portal", false}});
             }},
            {M, "fix-rows", C::Main, [](CustomerGolden& t) { t.fixRows(); }},

            {O, "without-portal", C::Overflow, [](CustomerGolden&) { Brand::update(std::nullopt, JsonDict{{"portal", false}}); }},
            {O, "with-portal", C::Overflow, [](CustomerGolden& t) { t.app->links = {{"portal", "https://portal.example.test/"}}; }},
            {O, "portal-fallback", C::Overflow, {}},
            {O, "update-with-checksum", C::Overflow, [](CustomerGolden& t) { t.offer("ab12"); }},
            {O, "update-busy", C::Overflow, [](CustomerGolden& t) {
                 t.offer("ab12");
                 t.updaterRunning();
             }},
            {O, "update-without-checksum", C::Overflow, [](CustomerGolden& t) { t.offer(""); }},
        };
    }
};

TEST_P(CustomerGolden, MatchesTheTable) { checkGolden<CustomerGolden>(*this, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Menus, CustomerGolden, ::testing::ValuesIn(CustomerGolden::cases()),
                         goldenCaseName<CustomerGolden>);

TEST(CustomerGoldenFiles, EveryBlockHasACase) { expectEveryBlockTested(CustomerGolden::cases()); }

} // namespace
} // namespace traytest
