#include "update/update_install.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/app_data_files.hpp"
#include "common/crypto.hpp"
#include "common/event_log.hpp"
#include "common/version_text.hpp"
#include "install_contract/folder_copy.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "update/pending_update.hpp"

namespace vostrel::update {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestPiece = 64 * 1024;

std::string log_line_installing(std::string_view to, std::string_view from) {
  return "update: installing " + std::string(to) + " over " + std::string(from);
}

}  // namespace

std::string write_access_text(const common::Path& folder) { return "Updates need write access to " + folder.string(); }

std::string write_access_log_line(const install_contract::ReplaceProblem& problem) {
  return "update: " + write_access_text(problem.folder) + " (" + problem.reason + ")";
}

std::optional<install_contract::ReplaceProblem> program_folder_problem(const common::Path& program) {
  common::Path running = program;
  if (running.empty()) {
    auto found = platform::current_exe_path();
    if (!found) return std::nullopt;
    running = *found;
  }
  auto folder = platform::marked_program_folder(running);
  if (!folder) return std::nullopt;
  auto replaceable = install_contract::check_program_folder_replaceable(*folder);
  if (replaceable) return std::nullopt;
  return std::move(replaceable.error());
}

common::Path kept_copy_path(const common::Path& app_data, std::string_view version) {
  return app_data / common::kRollbackFolderName / std::string(version) / common::kKeptCopyFolderName;
}

bool path_within(const common::Path& path, const common::Path& folder) {
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a folder written with a final slash
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

std::expected<void, InstallRefusal> install_staged_update(const ReadyUpdateRecord& ready, std::string_view from,
                                                          const common::Path& app_data, const InstallSteps& steps) {
  using enum InstallRefusal;
  const std::string& to = ready.update.version;
  // The file on disk holds the bytes that were verified. It stays open: the launch unpacks
  // from this same file, so a file put in its place later is never read, and checks its digest
  // again afterwards, so one changed in place is refused.
  auto package = common::open_regular_file_nofollow(ready.package_path);
  if (!package) return std::unexpected(PackageUnreadable);
  std::array<char, kDigestPiece> piece{};
  auto digest = common::sha256_hex_of_fd(package->fd.get(), piece);
  if (!digest) return std::unexpected(PackageUnreadable);
  if (*digest != common::to_hex_lower(ready.package_sha256)) return std::unexpected(PackageChanged);
  // The running version names the kept copy's folder.
  if (!common::is_valid_version_text(from)) return std::unexpected(BadRunningVersion);
  // Only the program's own marked folder is copied and replaced; a program run from a build
  // folder or a shared folder such as bin/ installs nothing.
  common::Path program = steps.program;
  if (program.empty()) {
    auto running = platform::current_exe_path();
    if (!running) return std::unexpected(ProgramUnknown);
    program = *running;
  }
  auto install_folder = platform::marked_program_folder(program);
  if (!install_folder) return std::unexpected(NotMarkedFolder);
  // The app-data folder must not lie inside what is copied (and later replaced).
  std::error_code ec;
  const common::Path real_install = fs::weakly_canonical(*install_folder, ec);
  if (ec) return std::unexpected(AppDataInsideProgram);
  const common::Path real_data = fs::weakly_canonical(app_data, ec);
  if (ec || path_within(real_data, real_install)) return std::unexpected(AppDataInsideProgram);
  // Nothing is kept, recorded or stopped for an installer that could not put the new folder in
  // place; the line says which folder needs write access.
  const auto log = steps.log ? steps.log : [](std::string_view line) { common::log_event(line); };
  if (auto replaceable = install_contract::check_program_folder_replaceable(*install_folder); !replaceable) {
    log(write_access_log_line(replaceable.error()));
    return std::unexpected(FolderNotReplaceable);
  }
  // The rollback folder keeps only this install's two versions, and the kept copy is made
  // anew; a link on the way is refused.
  if (!prepare_kept_copy(app_data, from, to, *install_folder)) return std::unexpected(KeptCopyFailed);
  // The record that ties the next starts to the new version.
  if (!write_pending_update(app_data, from, to, 0)) return std::unexpected(PendingRecordFailed);
  // The install is logged and the sidecar stops before the installer starts.
  log(log_line_installing(to, from));
  if (steps.stop_sidecar) steps.stop_sidecar();
  // The same file whose digest was just checked.
  LaunchEnvironment launch = steps.launch;
  launch.program_folder = *install_folder;
  auto launched = run_update_installer(ready.update, PackageFile{package->fd.get(), ready.package_sha256}, launch);
  if (!launched) return std::unexpected(LaunchFailed);
  return {};
}

void install_ready_update(ReadyUpdate& ready, std::string_view from, const common::Path& app_data,
                          const InstallSteps& steps) {
  auto record = ready.take();
  if (!record) return;
  if (!install_staged_update(*record, from, app_data, steps)) {
    (void)remove_pending_update(app_data);
    const auto log = steps.log ? steps.log : [](std::string_view line) { common::log_event(line); };
    log(kInstallDidNotHappen);
  }
  if (steps.restart) steps.restart();
}

}  // namespace vostrel::update
