#pragma once
// The device facts that every RMM check-in posts, and small device helpers other components use.
//
// Tools run with their arguments as an argument vector (an interface name is never spliced into
// a shell line); the text processing their pipelines would do is done here, on the tool's own
// output. Kernel readings come through MacFacts::System so tests can give fixed values.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace MacFacts {

// Kernel and volume readings behind collect().
class System {
public:
    struct CpuTicks {
        uint32_t user = 0, system = 0, idle = 0, nice = 0;
    };
    struct VmStats {
        uint64_t activePages = 0, wiredPages = 0, compressorPages = 0, pageSize = 0;
    };
    struct Volume {
        std::optional<double> totalBytes;
        std::optional<double> availableBytes;
    };
    struct Sensor {
        std::string product;
        double celsius = 0;
    };
    virtual ~System() = default;
    virtual std::optional<CpuTicks> cpuTicks() = 0;
    virtual std::optional<VmStats> vmStats() = 0;
    virtual uint64_t physicalMemory() = 0;
    virtual int activeCores() = 0;
    // Nothing when the start-up volume cannot be read.
    virtual std::optional<Volume> startupVolume() = 0;
    // Nothing when the sensor client cannot be created.
    virtual std::optional<std::vector<Sensor>> temperatureSensors() = 0;
    // The wait between the two processor samples.
    virtual void pause(double seconds) = 0;
};

System& system();
std::shared_ptr<System> setSystem(std::shared_ptr<System> s);  // returns the previous one
std::shared_ptr<System> makeRealSystem();

nlohmann::ordered_json collect();

std::string computerName();
std::string osName();
std::map<std::string, std::string> hardware();
std::string deviceClass(const std::string& model, const std::string& identifier);
std::optional<int64_t> bootTime();
int cpuPercent();
int memoryPercent();
std::string defaultInterface();
std::string gateway();
std::optional<std::string> ipAddress();
std::string antivirus();
int firewall();
std::optional<std::string> macAddress();
std::optional<int> batteryPercent();
std::optional<std::string> powerSource();

// Set by the macOS update scan.
void setPendingRestart(bool pending);
bool pendingRestart();
std::string restartReason();

// Parsers of recorded tool output.
std::string osNameFrom(const std::string& productVersion);
std::string routeField(const std::string& routeOutput, const std::string& field);
std::optional<int> batteryPercentFrom(const std::string& pmsetBatt);
std::optional<std::string> powerSourceFrom(const std::string& pmsetBatt);
int firewallFrom(const std::string& socketfilterfw);
std::optional<std::string> etherFrom(const std::string& ifconfig);
int cpuPercentFrom(const System::CpuTicks& a, const System::CpuTicks& b);

// Forget the cached hardware summary, system version and the restart flag (tests).
void resetForTests();

} // namespace MacFacts

namespace MacTemperature {
std::optional<int> celsius();
std::optional<int> celsiusFrom(const std::vector<MacFacts::System::Sensor>& sensors);
} // namespace MacTemperature
