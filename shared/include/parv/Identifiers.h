#pragma once

// Identities shared by the engine, the driver and the maintenance tool.
namespace parv::ids {
inline constexpr const char *LiveDeviceUid = "io.parv.live.v1";
inline constexpr const char *LiveDeviceModelUid = "io.parv.model.v1";
inline constexpr const char *LiveDeviceName = "Parv";
inline constexpr const char *LegacyLiveDeviceUid = "io.parv.live.vbcable.v1";
inline constexpr const char *DriverBundleId = "io.parv.audio.driver";
} // namespace parv::ids
