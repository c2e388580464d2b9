// The check-in's hand-off to the job runner and the signature check.
#include "rmm/Jobs.h"
#include "seams/RmmHandoffs.h"
#include "rmm/ScriptSig.h"

namespace Jobs {
namespace {

class Link : public rmm::JobLink {
public:
    void setSigningEnforce(bool on) override { ScriptSig::enforce = on; }
    void run(const JsonDict& job, const std::string& key) override { Jobs::run(job, key); }
};

} // namespace

std::shared_ptr<rmm::JobLink> link() { return std::make_shared<Link>(); }

} // namespace Jobs
