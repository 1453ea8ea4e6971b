// The installer launch: what the package bytes are, the exact argument lists of both installer
// kinds, the MSI property quoting, and on this platform the ZIP package with our ".run" installer,
// unpacked safely, with the before-exit hook, the start and the end of the process in that order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/crypto.hpp"
#include "common/io.hpp"
#include "support/temp_dir.hpp"
#include "update/installer_launch.hpp"

namespace vostrel::update {
namespace {

namespace fs = std::filesystem;
using updater::UpdaterErrorKind;
using updater::WindowsUpdateInstallMode;
using Args = std::vector<std::string>;

// Appending byte by byte keeps zero bytes, where a string built from a C literal would stop at the
// first one. Values above 127, such as 0xD0, become the char with the same bits.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Name and version are fixed because the launch tests look for them in the folder name, as in
// "vostrel-0.2.0-updater-". The first of `executable_args` stands for the program's own path,
// which current_args_of drops.
updater::Update update_with(std::optional<updater::WindowsConfig> windows, Args executable_args) {
  updater::Update update;
  update.app_name = "vostrel";
  update.version = "0.2.0";
  update.settings.windows = std::move(windows);
  update.executable_args = std::move(executable_args);
  return update;
}

// A ZIP made by the zip tool from the files laid out in `tree` (name -> content, mode).
struct ZipFile {
  // A path relative to the archive's top; make_zip creates the folders it names.
  std::string name;
  std::string content;
  mode_t mode = 0644;
};
// Lays the files out under `tree`, zips that folder and returns the archive's bytes. `tree` is not
// emptied first, so a second call with the same `dir` would pack the earlier files again; a loop
// over cases needs a fresh TempDir for each one.
std::string make_zip(const test::TempDir& dir, const std::vector<ZipFile>& files) {
  const common::Path tree = dir / "tree";
  fs::create_directories(tree);
  for (const auto& f : files) {
    fs::create_directories((tree / f.name).parent_path());
    EXPECT_TRUE(common::write_file(tree / f.name, f.content, f.mode));
  }
  const common::Path zip = dir / "package.zip";
  // The zip tool adds to an archive that already exists, so an old one would pass its entries on
  // to the new package.
  fs::remove(zip);
  // Running inside `tree` makes the entry names relative to it. -r takes the subfolders and -y
  // stores symbolic links as links instead of following them.
  EXPECT_EQ(test::run_shell("cd '" + tree.string() + "' && zip -qry '" + zip.string() + "' ."), 0);
  auto bytes = common::read_file(zip);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// A ZIP written by python's zipfile, for entry names and kinds the zip tool never makes.
std::string make_raw_zip(const test::TempDir& dir, const std::string& script) {
  const common::Path zip = dir / "raw.zip";
  const common::Path maker = dir / "make_zip.py";
  // `script` is Python that runs while the archive `z` is open. The close that follows it writes
  // the central directory, without which the file would not be a complete ZIP.
  EXPECT_TRUE(common::write_file(
      maker, "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n" + script + "\nz.close()\n"));
  EXPECT_EQ(test::run_shell("python3 '" + maker.string() + "' '" + zip.string() + "'"), 0);
  auto bytes = common::read_file(zip);
  return bytes ? *bytes : std::string();
}

// Names of the direct children only. They are sorted because directory_iterator gives no fixed
// order. An empty result shows that a launch left nothing behind.
std::vector<std::string> entries_of(const common::Path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RecognisePackage, FirstMatchWins) {
  // The full eight bytes are needed: the case below that cuts off the last one is not recognised.
  const std::string compound = bytes_of({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
  struct Case {
    std::string bytes;
    std::optional<PackageForm> form;
  };
  // Each form has its shortest accepted input here, with a neighbour that just misses: "MZ" counts
  // and "M" does not. After the "PK00" prefix only the 03 04 header makes a ZIP, although 05 06 is
  // enough at the very start.
  const Case cases[] = {
      {"", std::nullopt},
      {"M", std::nullopt},
      {"MZ", PackageForm::Nsis},
      {"PK" + bytes_of({0x03, 0x04}), PackageForm::Zip},
      {"PK" + bytes_of({0x05, 0x06}), PackageForm::Zip},
      {"PK" + bytes_of({0x07, 0x08}), PackageForm::Zip},
      {"PK" + bytes_of({0x01, 0x02}), std::nullopt},  // a central-directory header alone is no archive
      {"PK" + bytes_of({0x03}), std::nullopt},
      {"PK00PK" + bytes_of({0x03, 0x04}), PackageForm::Zip},
      {"PK00PK" + bytes_of({0x05, 0x06}), std::nullopt},
      {compound, PackageForm::Msi},
      {compound.substr(0, 7), std::nullopt},
      {"#!/bin/sh\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto form = recognise_package(c.bytes);
    EXPECT_EQ(form.has_value(), c.form.has_value()) << testing::PrintToString(c.bytes);
    // Both must hold a value before they are dereferenced. If only one does, the expectation above
    // has already reported it.
    if (form && c.form) {
      EXPECT_EQ(*form, *c.form) << testing::PrintToString(c.bytes);
    }
    if (!form) {
      EXPECT_EQ(form.error().kind, UpdaterErrorKind::UnknownPackageFormat);
      EXPECT_EQ(updater::updater_error_text(form.error()), "invalid updater binary format");
    }
  }
}

// The order is the mode's switches, /UPDATE, /ARGS, the program's current arguments and last the
// installer arguments from the settings.
TEST(InstallerArguments, NsisTableByMode) {
  const Args current{"--minimized", "two words"};
  const Args installer{"/D1", "/D2"};
  struct Case {
    WindowsUpdateInstallMode mode;
    Args expected;
  };
  // basicUi adds no switch of its own and no /R, so its list starts at /UPDATE; the other two
  // modes add both.
  const Case cases[] = {
      {WindowsUpdateInstallMode::basicUi, {"/UPDATE", "/ARGS", "--minimized", "two words", "/D1", "/D2"}},
      {WindowsUpdateInstallMode::quiet, {"/S", "/R", "/UPDATE", "/ARGS", "--minimized", "two words", "/D1", "/D2"}},
      {WindowsUpdateInstallMode::passive, {"/P", "/R", "/UPDATE", "/ARGS", "--minimized", "two words", "/D1", "/D2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nsis_arguments(c.mode, current, installer), c.expected);
  // parameter_text joins with single spaces and quotes nothing, so the one argument "two words"
  // can no longer be told from two in the text.
  EXPECT_EQ(parameter_text(nsis_arguments(WindowsUpdateInstallMode::quiet, current, {})),
            "/S /R /UPDATE /ARGS --minimized two words");
}

TEST(InstallerArguments, MsiTableByMode) {
  // One argument has to be quoted whole, the other only in the value after its equals sign.
  const Args current{"a b", "-k=a b"};
  struct Case {
    WindowsUpdateInstallMode mode;
    std::string mode_arg;
  };
  const Case cases[] = {{WindowsUpdateInstallMode::basicUi, "/qb+"},
                        {WindowsUpdateInstallMode::quiet, "/quiet"},
                        {WindowsUpdateInstallMode::passive, "/passive"}};
  for (const auto& c : cases) {
    // The last entry is one MSI property: an outer pair of quotes around the joined arguments,
    // with each inner quote doubled. From `a b` and `-k=a b` it becomes LAUNCHAPPARGS="""a b""
    // -k=""a b""". The installer argument X=1 stands before both launch properties.
    const Args expected{"/i",
                        "\"C:\\T\\vostrel-0.2.0-installer.msi\"",
                        c.mode_arg,
                        "/promptrestart",
                        "X=1",
                        "AUTOLAUNCHAPP=True",
                        "LAUNCHAPPARGS=\"\"\"a b\"\" -k=\"\"a b\"\"\""};
    EXPECT_EQ(msi_arguments(c.mode, "C:\\T\\vostrel-0.2.0-installer.msi", current, {"X=1"}), expected);
  }
}

TEST(InstallerArguments, SettingsGiveModeInstallerArgsAndCurrentArgs) {
  // No windows section: passive, no installer arguments; the program's path is dropped.
  const auto bare = update_with(std::nullopt, {"/opt/vostrel", "--x"});
  EXPECT_EQ(install_mode_of(bare), WindowsUpdateInstallMode::passive);
  EXPECT_EQ(installer_args_of(bare), Args{});
  EXPECT_EQ(current_args_of(bare), Args{"--x"});
  // With no arguments to pass on, the property is still there with an empty quoted value. The mode
  // switch is at index 2, after /i and the path.
  EXPECT_EQ(msi_arguments(install_mode_of(bare), "p", {}, {}).back(), "LAUNCHAPPARGS=\"\"");
  EXPECT_EQ(msi_arguments(install_mode_of(bare), "p", {}, {})[2], "/passive");

  const auto quiet =
      update_with(updater::WindowsConfig{{"/one", "/two"}, WindowsUpdateInstallMode::quiet}, {"/opt/vostrel"});
  // /ARGS stays even when the program had no arguments, so the installer arguments follow it
  // directly.
  EXPECT_EQ(nsis_arguments(install_mode_of(quiet), current_args_of(quiet), installer_args_of(quiet)),
            (Args{"/S", "/R", "/UPDATE", "/ARGS", "/one", "/two"}));
  // An empty list has no program path to drop and must give an empty list.
  EXPECT_EQ(current_args_of(update_with(std::nullopt, {})), Args{});
}

// The result goes inside the quoted LAUNCHAPPARGS value, so a wrapping quote is written as two,
// and a quote that was in the argument becomes four. For `x"y` that gives two quotes, x, four
// quotes, y and two quotes.
TEST(InstallerArguments, QuoteMsiArgument) {
  const std::string Q = "\"";
  struct Case {
    std::string in;
    std::string out;
  };
  // An empty argument is wrapped too, or it would vanish from the list. The last case ends in six
  // quotes: four for its own and two that close the wrapping. It starts with '-' but has no equals
  // sign, so it is wrapped whole.
  const Case cases[] = {
      {"", Q + Q + Q + Q},
      {"plain", "plain"},
      {"-k=v", "-k=v"},
      {"a b", Q + Q + "a b" + Q + Q},
      {"-k=a b", "-k=" + Q + Q + "a b" + Q + Q},
      {"x" + Q + "y", Q + Q + "x" + Q + Q + Q + Q + "y" + Q + Q},
      {"-k=a=b c", "-k=" + Q + Q + "a=b c" + Q + Q},  // the first equals sign splits
      {"k=a b", Q + Q + "k=a b" + Q + Q},             // no leading '-': wrapped whole
      {"-nospace" + Q, Q + Q + "-nospace" + Q + Q + Q + Q + Q + Q},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_msi_argument(c.in), c.out) << c.in;
  // A path gets one plain pair of quotes, not the doubled ones, as it stands outside any property
  // value.
  EXPECT_EQ(quote_path("C:\\a b\\x.msi"), "\"C:\\a b\\x.msi\"");
}

// Without a folder the bare program name is used. The same holds for a folder name with the byte
// 0xff, which never occurs in UTF-8.
TEST(InstallerArguments, MsiexecPath) {
  EXPECT_EQ(msiexec_path(std::nullopt), "msiexec.exe");
  EXPECT_EQ(msiexec_path(std::string("C:\\Windows")), "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(msiexec_path(std::string("C:\\\xff")), "msiexec.exe");
}

// Archives are built in `zips_`, apart from `temp_root()`, so whatever turns up in the temporary
// root was put there by the launch. That is what lets the tests compare its listing with an empty
// one.
class LinuxPackage : public ::testing::Test {
 protected:
  common::Path temp_root() const { return dir_ / "tmp"; }
  void SetUp() override { fs::create_directories(temp_root()); }
  test::TempDir dir_;
  test::TempDir zips_;
};

TEST_F(LinuxPackage, OnlyOurRunInstallerCanRunHere) {
  struct Case {
    std::string what;
    std::vector<ZipFile> files;
  };
  // All of these are well-formed archives, so each must get past recognition and unpacking and
  // fail only at the search for an installer. The runner counts only at the top of the archive.
  const Case cases[] = {
      {"msi at the top, exe below", {{"setup.msi", "msi"}, {"sub/tool.exe", "exe"}}},
      {"upper-case extension", {{"Setup.EXE", "exe"}}},
      {"runner only below the top", {{"sub/vostrel-installer.run", "#!/bin/sh\n", 0755}}},
      {"no installer at all", {{"readme.txt", "hi"}}},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, because make_zip would otherwise pack the files of the case
    // before as well.
    test::TempDir zips;
    auto launch = prepare_installer_launch(update_with(std::nullopt, {"/p"}), make_zip(zips, c.files), temp_root());
    ASSERT_FALSE(launch) << c.what;
    EXPECT_EQ(updater::updater_error_text(launch.error()), "binary for the current target not found in the archive")
        << c.what;
    EXPECT_TRUE(entries_of(temp_root()).empty()) << c.what << ": the unpacked package is removed";
  }
  // A bare installer of the other platform is refused before anything is written.
  fs::remove_all(temp_root());
  fs::create_directories(temp_root());
  // The second package is the eight signature bytes of an MSI and one zero byte, which bytes_of
  // keeps. Both forms are recognised, so the error is the missing installer and not an unknown
  // format.
  for (const std::string& bare : {std::string("MZ"), bytes_of({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0})}) {
    auto launch = prepare_installer_launch(update_with(std::nullopt, {"/p"}), bare, temp_root());
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error().kind, UpdaterErrorKind::InstallerNotInArchive);
  }
  EXPECT_TRUE(entries_of(temp_root()).empty());
  // "PK" with 01 02 is the header that recognise_package does not take for an archive, so this
  // fails one step earlier than the bare installers above.
  auto invalid =
      prepare_installer_launch(update_with(std::nullopt, {"/p"}), "PK" + bytes_of({1, 2, 3, 4}), temp_root());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(updater::updater_error_text(invalid.error()), "invalid updater binary format");
}

TEST_F(LinuxPackage, RunInstallerIsUnpackedWithModesAndTheNsisTable) {
  const std::string zip = make_zip(zips_, {{"vostrel-installer.run", "#!/bin/sh\nexit 0\n", 0755},
                                           {"program/vostrel", "#!/bin/sh\n", 0755},
                                           {"program/data/page.txt", "page", 0644}});
  // Quiet mode, two current arguments and one installer argument: each part of the argument list
  // below can be traced to one of these inputs.
  const auto update =
      update_with(updater::WindowsConfig{{"/extra"}, WindowsUpdateInstallMode::quiet}, {"/opt/vostrel", "--a", "b c"});
  auto launch = prepare_installer_launch(update, zip, temp_root());
  ASSERT_TRUE(launch) << updater::updater_error_text(launch.error());
  EXPECT_EQ(launch->temp_dir.parent_path(), temp_root());
  const std::string folder_name = launch->temp_dir.filename().string();
  EXPECT_TRUE(folder_name.starts_with("vostrel-0.2.0-updater-")) << folder_name;
  // Exactly six characters follow the prefix; they tell apart two launches of the same version.
  EXPECT_EQ(folder_name.size(), std::string("vostrel-0.2.0-updater-").size() + 6);
  EXPECT_EQ(launch->program, (launch->temp_dir / "vostrel-installer.run").string());
  EXPECT_EQ(launch->args, (Args{"/S", "/R", "/UPDATE", "/ARGS", "--a", "b c", "/extra"}));
  struct stat st {};
  ASSERT_EQ(::stat((launch->temp_dir / "program" / "vostrel").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The 0755 files and the 0644 file
  // show that modes come from the archive entries and are not one fixed value.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((launch->temp_dir / "program" / "data" / "page.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(common::read_file(launch->temp_dir / "program" / "data" / "page.txt").value_or(""), "page");
  // A second launch gets a folder of its own.
  auto again = prepare_installer_launch(update, zip, temp_root());
  ASSERT_TRUE(again);
  // The same update and the same bytes were used for both launches, so only the folder's own
  // suffix can make the difference.
  EXPECT_NE(again->temp_dir, launch->temp_dir);
}

TEST_F(LinuxPackage, EntriesThatLeaveTheFolderOrAreNotFilesAreRefused) {
  struct Case {
    std::string what;
    std::string script;
  };
  // The folder is `temp_root()/out`. Both dot-dot names would end up at `temp_root()/escaped.run`:
  // the second enters `a`, leaves it and then leaves the folder as well.
  const Case cases[] = {
      {"dot-dot", "z.writestr('../escaped.run','x')"},
      {"dot-dot inside", "z.writestr('a/../../escaped.run','x')"},
      {"absolute", "z.writestr('/tmp/escaped-absolute.run','x')"},
      // A link entry: the unix mode in the external attributes says symbolic link.
      {"link", "i=zipfile.ZipInfo('link.run')\ni.external_attr=(0o120777<<16)\nz.writestr(i,'/etc/passwd')"},
  };
  for (const auto& c : cases) {
    const common::Path folder = temp_root() / "out";
    fs::remove_all(folder);
    fs::create_directories(folder);
    test::TempDir zips;
    auto extracted = extract_zip_package(make_raw_zip(zips, c.script), folder);
    ASSERT_FALSE(extracted) << c.what;
    EXPECT_EQ(extracted.error().kind, UpdaterErrorKind::Zip) << c.what;
    // The error alone would not prove that nothing was written before the refusal, so the places
    // one and two levels above the folder are looked at too.
    EXPECT_FALSE(fs::exists(temp_root() / "escaped.run")) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "escaped.run")) << c.what;
    EXPECT_FALSE(fs::is_symlink(folder / "link.run")) << c.what;
  }
  // A damaged archive is a ZIP error too.
  const common::Path folder = temp_root() / "damaged";
  fs::create_directories(folder);
  // Stored without compression, one byte of the content changed: the checksum no longer matches.
  std::string zip = make_raw_zip(zips_, "z.writestr('vostrel-installer.run', 'x' * 4096)");
  // The file name holds no run of 64 x, so the search finds the stored content. Byte 10 of it is
  // changed, which leaves the headers and sizes as they were.
  const auto at = zip.find(std::string(64, 'x'));
  ASSERT_NE(at, std::string::npos);
  zip[at + 10] = 'y';
  auto damaged = extract_zip_package(zip, folder);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, UpdaterErrorKind::Zip);
}

TEST_F(LinuxPackage, HookThenStartThenEndOfProcess) {
  const std::string zip = make_zip(zips_, {{"vostrel-installer.run", "#!/bin/sh\n", 0755}});
  auto update = update_with(std::nullopt, {"/opt/vostrel"});
  // The hook, the start and the end all append to this one list, so comparing it checks their
  // order as well as their number.
  std::vector<std::string> order;
  update.before_exit = [&] { order.push_back("hook"); };
  LaunchEnvironment env;
  env.temp_root = temp_root();
  // Set explicitly because this test program does not run from a marked program folder; without it
  // the launch would be refused, as the test after this one shows.
  env.program_folder = dir_ / "installed";
  env.start = [&](const InstallerLaunch& launch, const common::Path& program_folder) -> common::IoResult<void> {
    order.push_back("start " + fs::path(launch.program).filename().string() + " for " +
                    program_folder.filename().string());
    return {};
  };
  // This only records the code and returns, so run_update_installer comes back and its result can
  // be checked in the same process.
  env.end_process = [&](int code) { order.push_back("end " + std::to_string(code)); };
  EXPECT_TRUE(run_update_installer(update, zip, env));
  EXPECT_EQ(order, (Args{"hook", "start vostrel-installer.run for installed", "end 0"}));

  // A start that fails is an error and the process does not end.
  order.clear();
  // Only `start` is replaced; the hook and `end_process` still write to `order`, which would show
  // an "end 0" after the failure.
  env.start = [&](const InstallerLaunch&, const common::Path&) -> common::IoResult<void> {
    order.push_back("start");
    return common::io_fail(common::IoErrorKind::PermissionDenied, "refused");
  };
  auto failed = run_update_installer(update, zip, env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, UpdaterErrorKind::Io);
  // The hook has already run when the start fails, so what it did is not undone by the error.
  EXPECT_EQ(order, (Args{"hook", "start"}));
  // Its folder is removed; the first launch's, nobody's since that launch ended, went before it.
  EXPECT_TRUE(entries_of(temp_root()).empty());

  // A package that cannot run here ends nothing and runs no hook.
  order.clear();
  EXPECT_FALSE(run_update_installer(update, "MZ", env));
  EXPECT_TRUE(order.empty());
}

TEST_F(LinuxPackage, ARunningProgramOutsideAMarkedFolderLaunchesNothing) {
  // This test program lies in the build folder, which carries no program-folder marker.
  const std::string zip = make_zip(zips_, {{"vostrel-installer.run", "#!/bin/sh\n", 0755}});
  auto update = update_with(std::nullopt, {"/opt/vostrel"});
  // Stays false only if the folder is refused before the hook is called.
  bool hooked = false;
  update.before_exit = [&] { hooked = true; };
  // `program_folder` is left unset here, so the launch has to find the folder from the running
  // program.
  LaunchEnvironment env;
  env.temp_root = temp_root();
  // ADD_FAILURE does not return from the function, so it can be used in a lambda that must give
  // back a result; the ASSERT macros return nothing and would not compile here.
  env.start = [](const InstallerLaunch&, const common::Path&) -> common::IoResult<void> {
    ADD_FAILURE() << "started";
    return {};
  };
  env.end_process = [](int) { ADD_FAILURE() << "ended"; };
  auto launched = run_update_installer(update, zip, env);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, UpdaterErrorKind::Io);
  EXPECT_FALSE(hooked);
  EXPECT_TRUE(entries_of(temp_root()).empty());
}

// The shell's install hands the launch the staged file it checked, open: the launch unpacks that
// file, not whatever lies at its name later, and refuses one changed in place meanwhile.
TEST_F(LinuxPackage, TheCheckedFileIsUnpackedNotWhatLiesAtItsNameLater) {
  // The comment puts 64 bytes at the very end of the archive, where a change touches no entry and
  // no entry's checksum. The mode 0o100755, shifted into the upper 16 bits, marks the runner as a
  // regular executable file.
  const std::string zip = make_raw_zip(zips_,
                                       "z.comment = b'c' * 64\n"
                                       "i = zipfile.ZipInfo('vostrel-installer.run')\n"
                                       "i.external_attr = 0o100755 << 16\n"
                                       "z.writestr(i, '#!/bin/sh\\n')\n"
                                       "z.writestr('program/version.txt', 'checked')");
  const common::Path staged = dir_ / "update.bin";
  ASSERT_TRUE(common::write_file(staged, zip));
  // Opened before the swap below: the descriptor stays with this file even when its name later
  // leads to another one.
  common::UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The package holds the descriptor's number and the digest of the bytes that were checked. `fd`
  // still owns the descriptor and has to live until the launch has read it.
  const PackageFile package{fd.get(), common::sha256(zip)};
  // Another package put at the name after the check.
  const std::string other =
      make_zip(zips_, {{"vostrel-installer.run", "#!/bin/sh\n", 0755}, {"program/version.txt", "swapped"}});
  ASSERT_TRUE(common::write_file(dir_ / "other.bin", other));
  // The rename puts another file at the name and leaves the opened one untouched, so "swapped"
  // would show up below if the launch opened the path again.
  fs::rename(dir_ / "other.bin", staged);
  const auto update = update_with(std::nullopt, {"/opt/vostrel"});
  auto launch = prepare_installer_launch(update, package, temp_root());
  ASSERT_TRUE(launch) << updater::updater_error_text(launch.error());
  EXPECT_EQ(common::read_file(launch->temp_dir / "program" / "version.txt").value_or(""), "checked");
  struct stat st {};
  ASSERT_EQ(::stat(launch->program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Cleared away so that the listing at the end of the test can show only what the refused launch
  // left.
  fs::remove_all(launch->temp_dir);

  // The same file changed in place (the last byte of the archive's comment): refused, nothing left.
  ASSERT_TRUE(common::write_file(staged, zip));
  // Opened after the file was written again, so reader and writer are on the same file; the
  // descriptor from above may still belong to the replaced one.
  common::UniqueFd reader(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  common::UniqueFd writer(::open(staged.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  // The archive ends in its comment, so the byte at size - 1 is a 'c' that becomes 'd'. The length
  // stays the same and the entries still unpack, which leaves the digest to notice the change.
  ASSERT_EQ(::pwrite(writer.get(), "d", 1, static_cast<off_t>(zip.size() - 1)), 1);
  // The digest is that of the bytes before the change.
  auto changed = prepare_installer_launch(update, PackageFile{reader.get(), common::sha256(zip)}, temp_root());
  ASSERT_FALSE(changed);
  EXPECT_EQ(updater::updater_error_text(changed.error()), "the package changed while it was unpacked");
  EXPECT_TRUE(entries_of(temp_root()).empty());
}

// A package folder that a killed update left in the temporary folder goes at the next launch; one
// that a running installer holds stays.
TEST_F(LinuxPackage, FoldersOfKilledUpdatesGoAtTheNextLaunch) {
  // Both names follow the launch's own pattern, with versions other than the 0.2.0 started below:
  // the cleanup is not limited to folders of the same version.
  const common::Path killed = temp_root() / "vostrel-0.1.5-updater-aaaaaa";
  const common::Path held = temp_root() / "vostrel-0.1.6-updater-bbbbbb";
  for (const auto& f : {killed, held}) {
    fs::create_directories(f / "program");
    ASSERT_TRUE(common::write_file(f / "program" / "vostrel", "x"));
  }
  // An flock belongs to the open file description, so a second open of the folder conflicts with
  // it even inside one process. That is how the test can play the running installer. `hold` must
  // stay open until the launch has returned.
  common::UniqueFd hold(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(hold);
  // LOCK_NB makes a lock that is already taken fail the test at once instead of blocking it.
  ASSERT_EQ(::flock(hold.get(), LOCK_EX | LOCK_NB), 0);
  const std::string zip = make_zip(zips_, {{"vostrel-installer.run", "#!/bin/sh\n", 0755}});
  auto launch = prepare_installer_launch(update_with(std::nullopt, {"/p"}), zip, temp_root());
  ASSERT_TRUE(launch);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(launch->temp_dir));
}

}  // namespace
}  // namespace vostrel::update
