// The last step of every update: the verified package bytes are recognised (a ZIP archive, an NSIS
// installer program or an MSI package), the installer is put into a fresh temporary folder, its
// command line is built from the install mode, and the installer is started detached before this
// process ends with 0. On Linux the installer that runs is ours: a ".run" file at the top level of
// a ZIP package, which takes the NSIS argument table (install_contract/installer_args.hpp). The
// shell's own install unpacks the staged package from the file it checked, kept open, reading it in
// pieces; the unpacked folder is removed on every path (install_contract/package_folder.hpp).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "update/updater/component.hpp"
#include "update/updater/errors.hpp"

namespace vostrel::update {

enum class PackageForm { Zip, Nsis, Msi };
enum class InstallerKind { Nsis, Msi, Run };

// What the package bytes are; "invalid updater binary format" when they are none of the three.
std::expected<PackageForm, updater::UpdaterError> recognise_package(std::string_view bytes);

// The install mode: the `windows` section's, passive when there is none.
updater::WindowsUpdateInstallMode install_mode_of(const updater::Update& update);
// The settings' installer arguments when the `windows` section is present, else none.
std::vector<std::string> installer_args_of(const updater::Update& update);
// The running program's arguments without the first (the program's path).
std::vector<std::string> current_args_of(const updater::Update& update);

// Arguments for an NSIS installer (and for our ".run" installer): the mode's arguments, "/UPDATE",
// "/ARGS", the current arguments, the installer arguments.
std::vector<std::string> nsis_arguments(updater::WindowsUpdateInstallMode mode, const std::vector<std::string>& current,
                                        const std::vector<std::string>& installer);
// Arguments for msiexec: "/i", the quoted package path, the mode's argument, "/promptrestart",
// the installer arguments, "AUTOLAUNCHAPP=True" and LAUNCHAPPARGS="<current arguments quoted>".
std::vector<std::string> msi_arguments(updater::WindowsUpdateInstallMode mode, std::string_view package_path,
                                       const std::vector<std::string>& current,
                                       const std::vector<std::string>& installer);
// One current argument escaped for the MSI property LAUNCHAPPARGS.
std::string quote_msi_argument(std::string_view argument);
// A double-quote character before and after, nothing escaped.
std::string quote_path(std::string_view path);
// SYSTEMROOT + "\System32\msiexec.exe", or "msiexec.exe" when the variable is unset or not UTF-8.
std::string msiexec_path(const std::optional<std::string>& systemroot);
// The arguments joined with single spaces, nothing quoted (the Windows shell's parameter text).
std::string parameter_text(const std::vector<std::string>& args);

// "<app name>-<version>-updater-XXXXXX" made new under temp_root.
std::expected<common::Path, updater::UpdaterError> make_updater_temp_dir(const updater::Update& update,
                                                                         const common::Path& temp_root);
// A new temporary folder holding "<app name>-<version>-installer<suffix>" with all the bytes.
std::expected<common::Path, updater::UpdaterError> write_installer_to_temp(const updater::Update& update,
                                                                           std::string_view bytes,
                                                                           std::string_view suffix,
                                                                           const common::Path& temp_root);
// Extracts the ZIP bytes into the folder: entries are confined to it (no absolute name, no "..",
// nothing through a link) and only plain files and folders are taken.
std::expected<void, updater::UpdaterError> extract_zip_package(std::string_view bytes, const common::Path& folder);

// A staged package, open, whose digest the caller has checked from this same open file: a file
// put at the package's name since is never read.
struct PackageFile {
  int fd = -1;
  common::Sha256Digest sha256{};
};
// The same extraction from the open file, read in pieces of 64 KiB (never the whole package in
// memory). Afterwards the file's digest is taken again from the same open file: one changed in
// place meanwhile is the I/O error "the package changed while it was unpacked" (the caller
// removes the folder).
std::expected<void, updater::UpdaterError> extract_zip_package(const PackageFile& package, const common::Path& folder);

// The first top-level entry, in listing order, whose extension is exactly "exe", "msi" or "run".
struct FoundInstaller {
  InstallerKind kind;
  common::Path path;
};
std::expected<FoundInstaller, updater::UpdaterError> find_installer_in_folder(const common::Path& folder);

// What is started: the program and its arguments, kept separate (never one command text).
struct InstallerLaunch {
  std::string program;
  std::vector<std::string> args;
  common::Path temp_dir;
  // The temporary folder's lock, held until this process ends (install_contract/package_folder.hpp).
  std::shared_ptr<common::UniqueFd> temp_dir_lock{};
};

struct LaunchEnvironment {
  // The system's temporary folder; empty: $TMPDIR, else /tmp.
  common::Path temp_root{};
  // The installed program folder the installer replaces; empty: the running program's marked
  // folder (none makes the launch fail: nothing here may be replaced).
  common::Path program_folder{};
  // Starts the installer detached; the default is the platform's.
  std::function<common::IoResult<void>(const InstallerLaunch&, const common::Path& program_folder)> start{};
  // Ends the process at once with the code; the default never returns.
  std::function<void(int)> end_process{};
};

// Everything before the start: the installer unpacked or written and its command line. Only our
// ".run" installer can run on this platform; an "exe" or "msi" found first, or a bare NSIS or MSI
// package, is "binary for the current target not found in the archive". Package folders that an
// earlier, killed update left in the temporary folder are removed first; the new folder is
// removed again when anything fails.
std::expected<InstallerLaunch, updater::UpdaterError> prepare_installer_launch(const updater::Update& update,
                                                                               std::string_view bytes,
                                                                               const common::Path& temp_root);
std::expected<InstallerLaunch, updater::UpdaterError> prepare_installer_launch(const updater::Update& update,
                                                                               const PackageFile& package,
                                                                               const common::Path& temp_root);

// Prepares, runs the update's before-exit hook, starts the installer and ends the process with 0.
// Returns only with an error (or when a test's end_process returns).
std::expected<void, updater::UpdaterError> run_update_installer(const updater::Update& update, std::string_view bytes,
                                                                const LaunchEnvironment& env = {});
// The same from the staged package's open file, read from its start.
std::expected<void, updater::UpdaterError> run_update_installer(const updater::Update& update,
                                                                const PackageFile& package,
                                                                const LaunchEnvironment& env = {});

}  // namespace vostrel::update
