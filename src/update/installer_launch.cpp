/*
 * Turns an update package into a running installer and then ends the program. A package given as
 * bytes or as an open file takes the same road: its head is recognised, a private temporary folder
 * is made and locked, the ZIP is unpacked there, and the .run installer found in it becomes an
 * InstallerLaunch with its arguments. For an open file the digest is compared again after
 * unpacking. A guard removes the folder on a failure until the installer has started; from then on
 * the installer owns it. The MSI and quoting helpers build command-line text and take no part in
 * that road.
 */
#include "update/installer_launch.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "install_contract/installer_args.hpp"
#include "install_contract/package_folder.hpp"
#include "platform/detached_start.hpp"
#include "platform/paths.hpp"

namespace vostrel::update {

namespace {

using updater::UpdaterError;
using updater::UpdaterErrorKind;
using updater::WindowsUpdateInstallMode;

constexpr char kQ = '"';
constexpr std::string_view kTempAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Tries at a free folder name before make_updater_temp_dir gives up; a try is repeated just for a
// name that is already taken.
constexpr int kTempDirAttempts = 16;
// Serves as the ZIP reader's block size and as the size of the buffer the package is hashed
// through, so neither step holds the whole package in memory.
constexpr std::size_t kStreamPiece = 64 * 1024;
// The longest signature recognise_package compares is 8 bytes. A longer one added there needs this
// raised too, since callers hand over no more than this much of the package.
constexpr std::size_t kRecogniseBytes = 8;

UpdaterError io_error(const common::IoError& error) { return updater::make_error(UpdaterErrorKind::Io, error.message); }
// Callers pass errno at once, before another call can change it; the context names the step or
// path that failed.
UpdaterError io_errno(int err, std::string_view context) { return io_error(common::io_error_from_errno(err, context)); }
UpdaterError not_in_archive() { return updater::make_error(UpdaterErrorKind::InstallerNotInArchive); }

std::string random_suffix() {
  // Six random bytes give six characters, each byte taken modulo the 62 letters and digits: 0
  // gives "a", 61 gives "9", and 62 wraps round to "a". A clash with an existing name is handled
  // by the mkdir loop, not here.
  const std::string bytes = common::random_bytes(6);
  std::string out;
  for (unsigned char b : bytes) out += kTempAlphabet[b % kTempAlphabet.size()];
  return out;
}

common::Path default_temp_root() {
  // An empty or relative TMPDIR is passed over for /tmp, so the folder's place does not depend on
  // the working directory.
  if (const char* dir = std::getenv("TMPDIR"); dir && *dir == '/') return common::Path(dir);
  return common::Path("/tmp");
}

struct ArchiveReadDeleter {
  // Frees the reader on every way out, early error returns included; a reader still open is closed
  // first.
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// An entry name that stays inside the folder: relative, no "." or ".." part, no empty part but a
// final slash.
bool confined_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // The bound is inclusive so that a final slash yields one last empty part, which is let through.
  // "a/b/" gives "a", "b" and "" and passes; "a//b" has its empty part before the end and fails;
  // "a/../b" fails at its second part.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (part.empty() && end != name.size()) return false;
    start = end + 1;
  }
  return true;
}

UpdaterError zip_error(archive* a, std::string_view fallback) {
  // libarchive's own message is used when it has one. The fallback covers a failure that set no
  // text, and a null text must not reach std::string.
  const char* text = a ? archive_error_string(a) : nullptr;
  return updater::make_error(UpdaterErrorKind::Zip, text ? std::string(text) : std::string(fallback));
}

// Writes the opened archive's entries into the folder. Entries never leave the folder, never write
// through a link and never replace what is there. Each name is checked to be relative before the
// folder is put in front of it, so the absolute-path refusal is done here rather than by the
// writer, which sees the full path.
std::expected<void, UpdaterError> write_entries(archive* reader, const common::Path& folder) {
  std::unique_ptr<archive, ArchiveWriteDeleter> writer(archive_write_disk_new());
  if (!writer) return std::unexpected(updater::make_error(UpdaterErrorKind::Zip, "out of memory"));
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_TIME);
  std::error_code ec;
  // The links in the folder's own path are resolved first. The writer is told to refuse links on
  // the way to an entry, and a temp root reached through a link could otherwise make it refuse
  // good entries.
  const common::Path base = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(io_error(common::io_error_from_errno(ec.value(), folder.string())));
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    // libarchive's codes fall as they get worse, so below ARCHIVE_WARN means failed or fatal. A
    // mere warning on a header is let through, unlike one on the entry's data further down.
    if (next < ARCHIVE_WARN) return std::unexpected(zip_error(reader, "damaged ZIP archive"));
    const char* raw_name = archive_entry_pathname(entry);
    // An entry without a readable name becomes the empty string, which confined_name refuses.
    const std::string name = raw_name ? raw_name : "";
    if (!confined_name(name))
      return std::unexpected(updater::make_error(UpdaterErrorKind::Zip, "entry outside the folder: " + name));
    const auto type = archive_entry_filetype(entry);
    // Links, devices and the like end the whole unpacking rather than being skipped. A hard link
    // is asked for separately because such an entry can carry the type of a regular file.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr)
      return std::unexpected(updater::make_error(UpdaterErrorKind::Zip, "entry is not a file or folder: " + name));
    // The owner's bits only: the package's files are this user's.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    // The writer would take a relative name from the process's working directory. With the base
    // /tmp/x the entry "bin/app" is written to /tmp/x/bin/app.
    archive_entry_set_pathname(entry, (base / name).c_str());
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return std::unexpected(zip_error(writer.get(), name));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Copies the entry block by block. The offset goes along with the block, so the writer can
    // place data that does not follow on directly from the block before.
    for (;;) {
      const int r = archive_read_data_block(reader, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // A warning here is a damaged entry (a checksum that does not match, for one).
      if (r != ARCHIVE_OK) return std::unexpected(zip_error(reader, name));
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
        return std::unexpected(zip_error(writer.get(), name));
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return std::unexpected(zip_error(writer.get(), name));
  }
  // Closing is a step of its own that can fail: the writer sets the folders' final modes and times
  // here, so success is not reported before it.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return std::unexpected(zip_error(writer.get(), "close"));
  return {};
}

// Removes a folder this launch made unless the launch got as far as the installer's start.
class FolderGuard {
 public:
  explicit FolderGuard(common::Path folder) : folder_(std::move(folder)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  // An empty path means released. The tree is removed without following links, and a failed
  // removal is ignored because a destructor has nobody to report it to.
  ~FolderGuard() {
    if (!folder_.empty()) (void)common::remove_tree_nofollow(folder_);
  }
  // Called when someone else takes over the removal: first the InstallerLaunch handed back, later
  // the started installer.
  void release() { folder_.clear(); }

 private:
  common::Path folder_;
};

}  // namespace

std::expected<PackageForm, UpdaterError> recognise_package(std::string_view bytes) {
  const auto n = bytes.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Two bytes are the least that can decide a form ("MZ"). The longer signatures check the length
  // themselves before they index, so a short head is never read past its end.
  if (n < 2) return std::unexpected(updater::make_error(UpdaterErrorKind::UnknownPackageFormat));
  if (n >= 4 && at(0) == 'P' && at(1) == 'K' &&
      ((at(2) == 0x03 && at(3) == 0x04) || (at(2) == 0x05 && at(3) == 0x06) || (at(2) == 0x07 && at(3) == 0x08)))
    return PackageForm::Zip;
  // This form has "PK00" in front of the usual ZIP start, so the test above misses it: its third
  // byte is "0", not 0x03.
  if (n >= 8 && bytes.substr(0, 6) == "PK00PK" && at(6) == 0x03 && at(7) == 0x04) return PackageForm::Zip;
  if (at(0) == 'M' && at(1) == 'Z') return PackageForm::Nsis;
  static constexpr unsigned char kCompound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (n >= 8) {
    bool compound = true;
    for (std::size_t i = 0; i < 8; ++i) compound = compound && at(i) == kCompound[i];
    if (compound) return PackageForm::Msi;
  }
  return std::unexpected(updater::make_error(UpdaterErrorKind::UnknownPackageFormat));
}

WindowsUpdateInstallMode install_mode_of(const updater::Update& update) {
  // An update without Windows settings is installed in passive mode, which nsis_arguments turns
  // into the passive and restart arguments.
  return update.settings.windows ? update.settings.windows->installMode : WindowsUpdateInstallMode::passive;
}

std::vector<std::string> installer_args_of(const updater::Update& update) {
  if (!update.settings.windows) return {};
  return update.settings.windows->installerArgs;
}

std::vector<std::string> current_args_of(const updater::Update& update) {
  // The first entry is dropped and the rest passed on. The empty case must return first, because
  // begin() + 1 on an empty vector is out of range.
  if (update.executable_args.empty()) return {};
  return {update.executable_args.begin() + 1, update.executable_args.end()};
}

std::vector<std::string> nsis_arguments(WindowsUpdateInstallMode mode, const std::vector<std::string>& current,
                                        const std::vector<std::string>& installer) {
  // The order is mode, update mark, program-arguments mark, the current arguments, then the
  // installer's. For quiet with current {"a"} and installer {"b"} that is kQuietArg, kRestartArg,
  // kUpdateArg, kProgramArgsArg, a, b. In basicUi mode no mode argument and no restart argument is
  // given.
  std::vector<std::string> args;
  switch (mode) {
    case WindowsUpdateInstallMode::basicUi: break;
    case WindowsUpdateInstallMode::quiet: args = {install_contract::kQuietArg, install_contract::kRestartArg}; break;
    case WindowsUpdateInstallMode::passive:
      args = {install_contract::kPassiveArg, install_contract::kRestartArg};
      break;
  }
  args.emplace_back(install_contract::kUpdateArg);
  args.emplace_back(install_contract::kProgramArgsArg);
  args.insert(args.end(), current.begin(), current.end());
  args.insert(args.end(), installer.begin(), installer.end());
  return args;
}

std::vector<std::string> msi_arguments(WindowsUpdateInstallMode mode, std::string_view package_path,
                                       const std::vector<std::string>& current,
                                       const std::vector<std::string>& installer) {
  // For passive, the path p.msi and the current arguments "a b" and "c", the text is /i "p.msi"
  // /passive /promptrestart, then the installer's own arguments, AUTOLAUNCHAPP=True and
  // LAUNCHAPPARGS="""a b"" c".
  std::vector<std::string> args{"/i", quote_path(package_path)};
  switch (mode) {
    case WindowsUpdateInstallMode::basicUi: args.emplace_back("/qb+"); break;
    case WindowsUpdateInstallMode::quiet: args.emplace_back("/quiet"); break;
    case WindowsUpdateInstallMode::passive: args.emplace_back("/passive"); break;
  }
  args.emplace_back("/promptrestart");
  args.insert(args.end(), installer.begin(), installer.end());
  args.emplace_back("AUTOLAUNCHAPP=True");
  // The current arguments share one quoted property value, separated by spaces. Within it a
  // doubled quote stands for one quote, which is why quote_msi_argument writes quotes in pairs.
  // Without arguments the value is just the two outer quotes.
  std::string launch_args = "LAUNCHAPPARGS=\"";
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (i) launch_args += ' ';
    launch_args += quote_msi_argument(current[i]);
  }
  launch_args += '"';
  args.push_back(std::move(launch_args));
  return args;
}

std::string quote_msi_argument(std::string_view argument) {
  // Four quotes inside the property value come out as two, an empty quoted argument; returning
  // nothing would lose the argument.
  if (argument.empty()) return std::string(4, kQ);
  if (argument.find(' ') == std::string_view::npos && argument.find(kQ) == std::string_view::npos)
    return std::string(argument);
  std::string escaped;
  for (char c : argument) {
    // A quote within an argument is doubled twice, once for the argument and once for the property
    // value around it: a"b becomes ""a""""b"".
    if (c == kQ) escaped.append(4, kQ);
    else escaped += c;
  }
  const std::string qq(2, kQ);
  const auto equals = escaped.find('=');
  // For an option with a value just the value is quoted, split at the first "=": --dir=a b becomes
  // --dir=""a b"". Without a leading dash the whole argument is wrapped, so a=b c becomes ""a=b
  // c"".
  if (escaped.starts_with('-') && equals != std::string::npos)
    return escaped.substr(0, equals + 1) + qq + escaped.substr(equals + 1) + qq;
  return qq + escaped + qq;
}

// The path goes between the quotes as it is, so it must hold no quote itself.
std::string quote_path(std::string_view path) { return std::string(1, kQ) + std::string(path) + std::string(1, kQ); }

std::string msiexec_path(const std::optional<std::string>& systemroot) {
  // Without a usable system root the bare program name is left for the system to look up. With
  // C:\Windows the result is C:\Windows\System32\msiexec.exe.
  if (!systemroot || !common::is_valid_utf8(*systemroot)) return "msiexec.exe";
  return *systemroot + "\\System32\\msiexec.exe";
}

// Joins with single spaces and adds no quoting, so an argument that holds a space must come in
// already quoted, as msi_arguments does for the package path.
std::string parameter_text(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) text += ' ';
    text += args[i];
  }
  return text;
}

std::expected<common::Path, UpdaterError> make_updater_temp_dir(const updater::Update& update,
                                                                const common::Path& temp_root) {
  const common::Path root = temp_root.empty() ? default_temp_root() : temp_root;
  const std::string stem = update.app_name + "-" + update.version + "-updater-";
  for (int attempt = 0; attempt < kTempDirAttempts; ++attempt) {
    const common::Path folder = root / (stem + random_suffix());
    // mkdir both tests and takes the name in one step, so a folder that exists is never reused;
    // mode 0700 keeps other users out. EEXIST leads to another suffix, while another error, such
    // as a missing root, would not go away with a new name and is returned at once.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return std::unexpected(io_errno(errno, "mkdir " + folder.string()));
  }
  return std::unexpected(updater::make_error(UpdaterErrorKind::TempDirNotCreated));
}

std::expected<common::Path, UpdaterError> write_installer_to_temp(const updater::Update& update, std::string_view bytes,
                                                                  std::string_view suffix,
                                                                  const common::Path& temp_root) {
  auto folder = make_updater_temp_dir(update, temp_root);
  if (!folder) return std::unexpected(folder.error());
  const common::Path file = *folder / (update.app_name + "-" + update.version + "-installer" + std::string(suffix));
  // Mode 0700 lets the owner start the file. After a failed write the partial file is removed, and
  // an error of that removal is dropped so that the write's own error comes back.
  if (auto written = common::write_file(file, bytes, 0700); !written) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return std::unexpected(io_error(written.error()));
  }
  return file;
}

std::expected<void, UpdaterError> extract_zip_package(std::string_view bytes, const common::Path& folder) {
  std::unique_ptr<archive, ArchiveReadDeleter> reader(archive_read_new());
  if (!reader) return std::unexpected(updater::make_error(UpdaterErrorKind::Zip, "out of memory"));
  archive_read_support_format_zip(reader.get());
  // The reader works straight on the caller's bytes, which must stay in place until write_entries
  // has returned.
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(zip_error(reader.get(), "not a ZIP archive"));
  return write_entries(reader.get(), folder);
}

std::expected<void, UpdaterError> extract_zip_package(const PackageFile& package, const common::Path& folder) {
  // The reader starts at the descriptor's current offset, wherever earlier use left it, so it is
  // rewound first. The offset moves during the call: the descriptor must not be read elsewhere by
  // offset meanwhile.
  if (::lseek(package.fd, 0, SEEK_SET) != 0) return std::unexpected(io_errno(errno, "seek package"));
  {
    // The inner block ends the reader's life before the file is rewound and hashed, so the two
    // never share the descriptor.
    std::unique_ptr<archive, ArchiveReadDeleter> reader(archive_read_new());
    if (!reader) return std::unexpected(updater::make_error(UpdaterErrorKind::Zip, "out of memory"));
    archive_read_support_format_zip(reader.get());
    // Read through the open file in pieces; the file is not closed by the reader.
    if (archive_read_open_fd(reader.get(), package.fd, kStreamPiece) != ARCHIVE_OK)
      return std::unexpected(zip_error(reader.get(), "not a ZIP archive"));
    if (auto written = write_entries(reader.get(), folder); !written) return written;
  }
  // The file unpacked still holds the verified bytes: changed in place meanwhile, it is refused.
  if (::lseek(package.fd, 0, SEEK_SET) != 0) return std::unexpected(io_errno(errno, "seek package"));
  std::array<char, kStreamPiece> piece{};
  auto digest = common::sha256_hex_of_fd(package.fd, piece);
  if (!digest) return std::unexpected(io_error(digest.error()));
  // On a mismatch the entries are already on disk; the error makes prepare_zip_launch's guard
  // remove the folder before anything in it is started.
  if (*digest != common::to_hex_lower(package.sha256))
    return std::unexpected(updater::make_error(UpdaterErrorKind::Io, "the package changed while it was unpacked"));
  return {};
}

std::expected<FoundInstaller, UpdaterError> find_installer_in_folder(const common::Path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::unexpected(io_errno(errno, "opendir " + folder.string()));
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(io_errno(errno, "readdir " + folder.string()));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto dot = name.rfind('.');
    // A name without a dot, or with its one dot in front such as ".run", has no extension here.
    // "app.tar.run" counts as "run", since the last dot decides.
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    // The first match in the directory's own order wins, and subfolders are not searched. The
    // match is by name alone, case included, so the caller still has to check that it is a regular
    // file.
    if (extension == "exe") return FoundInstaller{InstallerKind::Nsis, folder / name};
    if (extension == "msi") return FoundInstaller{InstallerKind::Msi, folder / name};
    if (extension == "run") return FoundInstaller{InstallerKind::Run, folder / name};
  }
  return std::unexpected(not_in_archive());
}

namespace {

// The unpacked package's installer and its command line; `extract` fills the folder.
std::expected<InstallerLaunch, UpdaterError> prepare_zip_launch(
    const updater::Update& update, std::string_view head, const common::Path& temp_root,
    const std::function<std::expected<void, UpdaterError>(const common::Path&)>& extract) {
  auto form = recognise_package(head);
  if (!form) return std::unexpected(form.error());
  // An NSIS program or an MSI package is for another platform: nothing is written for it.
  if (*form != PackageForm::Zip) return std::unexpected(not_in_archive());
  // The root is settled once so that the sweep and the new folder use the same place. The sweep
  // comes before this launch's own folder exists and so cannot touch it.
  const common::Path root = temp_root.empty() ? default_temp_root() : temp_root;
  install_contract::remove_stale_package_folders(root, update.app_name);
  auto made = make_updater_temp_dir(update, root);
  if (!made) return std::unexpected(made.error());
  // From here each early return removes the folder. The lock is declared after the guard and so is
  // dropped before the removal.
  FolderGuard guard(*made);
  // Held from here until this process ends; the installer takes it over (package_folder.hpp).
  auto lock = install_contract::lock_package_folder(*made, common::system_clock(), std::chrono::milliseconds(0));
  if (!lock) return std::unexpected(updater::make_error(UpdaterErrorKind::Io, lock.error()));
  std::error_code ec;
  const common::Path folder = std::filesystem::canonical(*made, ec);
  if (ec) return std::unexpected(io_errno(ec.value(), made->string()));
  if (auto extracted = extract(folder); !extracted) return std::unexpected(extracted.error());
  auto found = find_installer_in_folder(folder);
  if (!found) return std::unexpected(found.error());
  // Just a .run installer can be started here; an .exe or .msi found in the ZIP is reported as no
  // installer at all.
  if (found->kind != InstallerKind::Run) return std::unexpected(not_in_archive());
  struct stat st {};
  // lstat looks at the entry itself, so a link would not be followed, and a folder named "x.run"
  // is refused by the check below.
  if (::lstat(found->path.c_str(), &st) != 0) return std::unexpected(io_errno(errno, found->path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_in_archive());
  // A ZIP need not carry execute bits, so the owner's are added: 0644 becomes 0744.
  if (::chmod(found->path.c_str(), (st.st_mode & 0755) | 0700) != 0)
    return std::unexpected(io_errno(errno, "chmod " + found->path.string()));
  // The folder's removal passes to whoever holds the launch; start_and_end puts its own guard on
  // it. The lock goes along in a shared pointer and stays held as long as a copy of the launch
  // lives.
  guard.release();
  return InstallerLaunch{
      .program = found->path.string(),
      .args = nsis_arguments(install_mode_of(update), current_args_of(update), installer_args_of(update)),
      .temp_dir = folder,
      .temp_dir_lock = std::make_shared<common::UniqueFd>(std::move(*lock)),
  };
}

std::expected<void, UpdaterError> start_and_end(const updater::Update& update,
                                                std::expected<InstallerLaunch, UpdaterError> launch,
                                                const common::Path& program_folder, const LaunchEnvironment& env) {
  // A failed preparation ends here, before before_exit has run, so the application goes on
  // undisturbed.
  if (!launch) return std::unexpected(launch.error());
  FolderGuard guard(launch->temp_dir);
  // Runs before the start, while this process can still do its last work. If the start then fails,
  // the error returns to a caller whose before_exit has already run.
  if (update.before_exit) update.before_exit();
  // A start given in the environment replaces the platform's. It gets the program folder as an
  // argument, whereas the platform's start passes both folders to the installer as environment
  // variables.
  if (env.start) {
    if (auto started = env.start(*launch, program_folder); !started) return std::unexpected(io_error(started.error()));
  } else {
    auto started =
        platform::start_detached(launch->program, launch->args,
                                 {{install_contract::kInstallerProgramFolderVar, program_folder.string()},
                                  {install_contract::kInstallerPackageFolderVar, launch->temp_dir.string()}});
    if (!started) return std::unexpected(io_error(started.error()));
  }
  // The installer owns the folder now and removes it when it is done.
  guard.release();
  // The guard must be released by now: an end_process that comes back lets this function return,
  // and the guard would then delete the folder under the running installer.
  if (env.end_process) env.end_process(0);
  else platform::end_process_now(0);
  return {};
}

std::expected<common::Path, UpdaterError> folder_to_replace(const LaunchEnvironment& env) {
  // A folder named in the environment wins and is not checked here; otherwise the running
  // program's own installed folder is used, and having none is an error.
  if (!env.program_folder.empty()) return env.program_folder;
  auto marked = platform::program_folder();
  if (!marked)
    return std::unexpected(updater::make_error(
        UpdaterErrorKind::Io, "the running program is not in an installed program folder; nothing can be replaced"));
  return *marked;
}

}  // namespace

std::expected<InstallerLaunch, UpdaterError> prepare_installer_launch(const updater::Update& update,
                                                                      std::string_view bytes,
                                                                      const common::Path& temp_root) {
  // The head may be shorter than 8 bytes for a tiny package, which recognise_package allows for.
  // The lambda holds references to this call's arguments and is run before the call returns.
  return prepare_zip_launch(update, bytes.substr(0, kRecogniseBytes), temp_root,
                            [&](const common::Path& folder) { return extract_zip_package(bytes, folder); });
}

std::expected<InstallerLaunch, UpdaterError> prepare_installer_launch(const updater::Update& update,
                                                                      const PackageFile& package,
                                                                      const common::Path& temp_root) {
  char head[kRecogniseBytes];
  ssize_t got = -1;
  do {
    // pread leaves the file's offset alone and is repeated when a signal interrupts it. A file of
    // 3 bytes gives a head of 3, and an empty file gives an empty head that is refused as an
    // unknown format.
    got = ::pread(package.fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(io_errno(errno, "read package"));
  return prepare_zip_launch(update, std::string_view(head, static_cast<std::size_t>(got)), temp_root,
                            [&](const common::Path& folder) { return extract_zip_package(package, folder); });
}

std::expected<void, UpdaterError> run_update_installer(const updater::Update& update, std::string_view bytes,
                                                       const LaunchEnvironment& env) {
  // The folder to replace is settled first, so a program that is not installed fails before a
  // temporary folder is made or before_exit is called.
  auto program_folder = folder_to_replace(env);
  if (!program_folder) return std::unexpected(program_folder.error());
  return start_and_end(update, prepare_installer_launch(update, bytes, env.temp_root), *program_folder, env);
}

std::expected<void, UpdaterError> run_update_installer(const updater::Update& update, const PackageFile& package,
                                                       const LaunchEnvironment& env) {
  auto program_folder = folder_to_replace(env);
  if (!program_folder) return std::unexpected(program_folder.error());
  // The package's descriptor has to stay open until preparation is done, as it is read three
  // times: for the head, the unpacking and the digest.
  return start_and_end(update, prepare_installer_launch(update, package, env.temp_root), *program_folder, env);
}

}  // namespace vostrel::update
