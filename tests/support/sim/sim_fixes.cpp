// The simulator's replies for the "Fix a problem" actions: the phishing report. (The self-fix
// reports every fix sends are logged by the self-help part.)
#include "support/sim/Sim.h"

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

using qvsim::field;

qvsim::Feature fixes("fixes", [](qvsim::Sim& sim) {
    sim.handle("POST", "/qvrmm/agent/report-phish", "", [](const RecordedRequest& rq) {
        qvsim::say("phishing report from " + field(rq, "user") + ": \"" + field(rq, "subject") + "\" from " +
                   field(rq, "from"));
        return FakeReply::json({{"ok", true}});
    });
});

} // namespace
