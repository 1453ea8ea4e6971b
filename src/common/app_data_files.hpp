// The names of the files and folders the program keeps, reads or leaves for the runtime in the
// app-data folder, each defined here once. A name is relative to the folder its comment gives (the
// app-data folder unless another is named); whoever works on the file builds its path from these.
#pragma once

#include <string_view>

namespace vostrel::common {

// The shell.
inline constexpr std::string_view kEventLogFile = "shell-events.log";
inline constexpr std::string_view kCrashLogFile = "shell-crash.log";
inline constexpr std::string_view kSelfRelaunchFile = "shell-self-relaunch";
// Written by the tray's wake-word item; read by the runtime.
inline constexpr std::string_view kVoiceEnabledFile = "voice.enabled";
// Written by the runtime and its voice page; read by the microphone indicator.
inline constexpr std::string_view kVoiceStatusFile = "voice.status.json";
inline constexpr std::string_view kVoicePageStatusFile = "voice.page-status.json";
// Written by the runtime when its setup has finished.
inline constexpr std::string_view kSetupDoneFile = "setup.done";
// The stores web views of earlier runs kept.
inline constexpr std::string_view kWebViewStoreFolder = "EBWebView";

// The runtime and its setup: the runtime pointer with its temporary file and lock, the finished
// downloads, the marker and log of a failed runtime check, the download log of the setup. The
// runtime folders themselves are named by the trusted catalog.
inline constexpr std::string_view kRuntimePointerFile = "runtime-active.json";
inline constexpr std::string_view kRuntimePointerTmp = ".runtime-active.json.tmp";
inline constexpr std::string_view kActivationLockFile = ".runtime-active.lock";
inline constexpr std::string_view kDownloadsFolder = "component-downloads";
inline constexpr std::string_view kRuntimeCheckMarker = "runtime-check-failed";
inline constexpr std::string_view kRuntimeCheckLog = "runtime-check.log";
inline constexpr std::string_view kSetupDownloadLog = "setup-download.log";

// The runtime's lock state, and below "accounts" / <account> / "data" the memory settings
// ("setup" / "memory-setup.json") and the memory vault with its two folders.
inline constexpr std::string_view kLockStateFile = "lock-state.json";
inline constexpr std::string_view kAccountsFolder = "accounts";
inline constexpr std::string_view kAccountDataFolder = "data";
inline constexpr std::string_view kMemorySetupFolder = "setup";
inline constexpr std::string_view kMemorySetupFile = "memory-setup.json";
inline constexpr std::string_view kVaultFolder = "vostrel-vault";
inline constexpr std::string_view kVaultNotesFolder = "notes";
inline constexpr std::string_view kVaultGraphFolder = "graphify-out";

// The sidecar: in "secrets" the UI secret (written) and the runtime's environment with the proof
// key (read); in "state" the marker of a due account check (taken).
inline constexpr std::string_view kSecretsFolder = "secrets";
inline constexpr std::string_view kUiSecretFile = "ui-secret";
inline constexpr std::string_view kRuntimeEnvFile = "vostrel.env";
inline constexpr std::string_view kStateFolder = "state";
inline constexpr std::string_view kAccountCheckMarker = "account-check.due";

// The update road: "update-staging" with "pending.json" and one folder per version holding
// "update.bin"; "update-rollback" with one folder per version holding the kept copy "app", and the
// restore note "restore-failed.txt"; the status record shared with the runtime.
inline constexpr std::string_view kStagingFolderName = "update-staging";
inline constexpr std::string_view kPendingUpdateFile = "pending.json";
inline constexpr std::string_view kStagedPackageName = "update.bin";
inline constexpr std::string_view kRollbackFolderName = "update-rollback";
inline constexpr std::string_view kKeptCopyFolderName = "app";
inline constexpr std::string_view kRestoreFailedNote = "restore-failed.txt";
inline constexpr std::string_view kUpdateStatusFileName = "update-status.json";

}  // namespace vostrel::common
