#pragma once
// A snapshot of the machine's load for a watching technician: processor use and network
// throughput since the previous snapshot, memory, local volumes, uptime and the busiest
// processes. The baselines live in the one shared instance.
#include "main/Json.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class MacPerf {
public:
    static MacPerf& shared();
    MacPerf() = default;

    // {cores, cpu, mem_total_mb, mem_used_mb, disks, net, uptime_s, procs}. Never fails.
    JsonDict sample();

    // ---- the pure parts, for tests ----
    struct CpuTicks {
        uint64_t total = 0, idle = 0;
    };
    // The first "cpu" line of /proc/stat: every counter summed, idle and I/O wait as idle.
    static std::optional<CpuTicks> parseCpu(const std::string& procStat);
    // Used MiB from /proc/meminfo: MemTotal − MemAvailable; nothing when either is missing.
    static std::optional<int64_t> parseMemUsedMb(const std::string& meminfo);
    struct Mount {
        std::string source, point, type;
    };
    // /proc/mounts lines (octal escapes in paths decoded).
    static std::vector<Mount> parseMounts(const std::string& text);
    struct Space {
        uint64_t total = 0, available = 0;  // bytes
    };
    // The volumes to report, in order: local disks (a /dev source) of a kept type, with space.
    // `space` gives a mount point's figures, nothing when it is not a folder or cannot be read.
    static std::vector<JsonDict> selectDisks(const std::vector<Mount>& mounts,
                                             const std::function<std::optional<Space>(const std::string&)>& space);
    // `ps` output → at most `count` entries {pid, name, cpu, mem_mb}, in output order.
    static std::vector<JsonDict> parseProcs(const std::string& psOutput, size_t count);
    // One decimal, halves away from zero.
    static double round1(double v);

    // The processor share since the previous ticks; moves the baselines.
    double cpuShare(std::optional<CpuTicks> now);
    // {rx_kbps, tx_kbps} from byte totals at `when` (seconds); moves the baselines.
    JsonDict netRates(uint64_t rx, uint64_t tx, double when);

private:
    std::recursive_mutex lock_;
    uint64_t lastCpuTotal_ = 0, lastCpuIdle_ = 0;
    uint64_t lastRx_ = 0, lastTx_ = 0;
    std::optional<double> lastNet_;  // nothing: the distant past
};
