// One tray-lock password check against verifier strings of the largest and a typical round
// count: the time a quit or sign-out prompt waits, off the main thread, per verifier string.
#include "platform/Crypto.h"
#include "policies/MacTrayLock.h"

#include <benchmark/benchmark.h>

static void BM_TrayLockCheck(benchmark::State& state) {
    const unsigned rounds = static_cast<unsigned>(state.range(0));
    const std::string salt = "bench-salt";
    const std::string stored = "pbkdf2-sha256$" + std::to_string(rounds) + "$" + platform::crypto::base64Encode(salt) +
                               "$" + platform::crypto::base64Encode(*platform::crypto::pbkdf2Sha256("pw", salt, rounds, 32));
    for (auto _ : state) benchmark::DoNotOptimize(MacTrayLock::pbkdf2Verify("pw", stored));
}
BENCHMARK(BM_TrayLockCheck)->Arg(2000000)->Arg(80000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
