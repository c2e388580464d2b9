#pragma once
// The health signals the check-in posts, the probes behind them, and the secure-connect and
// streamer probes other components use.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace MacHealth {

inline constexpr const char* sgnApp = "/Applications/SGN Connect.app";
inline constexpr const char* splashtopApp = "/Applications/Splashtop Streamer.app";
// The public name the DNS checks look up (one that always resolves).
inline constexpr const char* dnsCheckHost = "example.com";

bool sgnInstalled();
bool todylEndpointRunning();
// The streamer's device identifier as printed, "" when it is not installed or has none.
std::string splashtopUuid();

// The health report, keys in the order they are read.
nlohmann::ordered_json collect();

// Probes.
std::string thirdPartyAv();
nlohmann::ordered_json otherVolumes();
int gatewayMs();
int wifiPercent();
int fileAgeDays(const std::string& path);
nlohmann::ordered_json appCrashes7d();
int certsExpiring();
std::optional<nlohmann::ordered_json> timeMachine();
std::optional<nlohmann::ordered_json> superDuper();
nlohmann::ordered_json browserExtensions();
int screenLockSeconds();

// The mounted volumes as the file manager lists them (hidden ones skipped). A value the
// system did not give is nothing.
struct Volume {
    std::string name;       // the file-system volume name, "" when it has none
    std::string mountPath;
    std::optional<bool> local, browsable, rootFileSystem;
    std::optional<double> totalBytes, availableBytes;
    bool readable = true;   // false: its resource values could not be read
};
class VolumeSource {
public:
    virtual ~VolumeSource() = default;
    virtual std::optional<std::vector<Volume>> mounted() = 0;
};
std::shared_ptr<VolumeSource> setVolumeSource(std::shared_ptr<VolumeSource> s);  // returns the previous one

// Parsers of recorded tool output.
int gatewayMsFrom(const std::string& pingOutput);
int wifiPercentFrom(const std::string& airport);
int batteryFrom(const std::string& power);
int screenLockFrom(int64_t delay, const std::string& sysadminctl);
nlohmann::ordered_json volumesFrom(const std::vector<Volume>& volumes);
nlohmann::ordered_json crashTopFrom(const std::string& uniqOutput);
int biometricFrom(const std::string& bioutil);

} // namespace MacHealth
