#pragma once

// Identities shared by the engine, the driver and the maintenance tool.
namespace parv::ids {
inline constexpr const char *LiveDeviceUid = "io.parv.live.v1";
inline constexpr const char *LiveDeviceModelUid = "io.parv.model.v1";
inline constexpr const char *LiveDeviceName = "Parv";
inline constexpr const char *LegacyLiveDeviceUid = "io.parv.live.vbcable.v1";
inline constexpr const char *DriverBundleId = "io.parv.audio.driver";
// VB-Audio's VB-Cable driver and its device, the one member of the legacy live aggregate.
inline constexpr const char *VbCableBundleId = "com.vbaudio.vbcable";
inline constexpr const char *VbCableDeviceUid = "com.vbaudio.vbcable:B6E6D02E-CD32-4C95-B60B-2FC2621CA4E0";

// Where the installed programs live.
inline constexpr const char *InstalledApplicationPath = "/Applications/Parv.app/Contents/MacOS/Parv";
inline constexpr const char *InstalledEnginePath = "/Applications/Parv.app/Contents/MacOS/ParvEngine";
inline constexpr const char *InstalledPluginWorkerPath = "/Applications/Parv.app/Contents/MacOS/ParvPluginWorker";
} // namespace parv::ids
