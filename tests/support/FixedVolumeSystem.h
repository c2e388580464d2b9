#pragma once
// Machine facts that hold only a start-up volume (none unless the test sets one), so that this
// machine's own disk never shows in a test.
#include "inventory/MacFacts.h"

namespace qvtest {

struct FixedVolumeSystem : MacFacts::System {
    std::optional<Volume> volume;
    std::optional<CpuTicks> cpuTicks() override { return std::nullopt; }
    std::optional<VmStats> vmStats() override { return std::nullopt; }
    uint64_t physicalMemory() override { return 0; }
    int activeCores() override { return 1; }
    std::optional<Volume> startupVolume() override { return volume; }
    std::optional<std::vector<Sensor>> temperatureSensors() override { return std::nullopt; }
    void pause(double) override {}
};

} // namespace qvtest
