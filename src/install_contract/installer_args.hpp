// What a launching program hands our installer (the program "vostrel-installer", packed at the top
// level of every update package as "vostrel-installer.run" beside the package's program folder
// "program"): the NSIS argument table, and the environment that names the folders.
//   "/S" or "/P"    no window either way (this installer never shows one)
//   "/R"            start the program afterwards, from its usual path
//   "/UPDATE"       an update of an installed program
//   "/ARGS" ...     the program's arguments, to the end of the line
//   VOSTREL_PROGRAM_FOLDER   the installed program folder to replace (absolute path)
//   VOSTREL_PACKAGE_FOLDER   the unpacked package the installer runs from; the installer removes it
//                            when it is done, whatever the outcome (absolute path; taken only when
//                            it is the folder the installer runs from)
#pragma once

#include <string>
#include <vector>

namespace vostrel::install_contract {

inline constexpr const char* kQuietArg = "/S";
inline constexpr const char* kPassiveArg = "/P";
inline constexpr const char* kRestartArg = "/R";
inline constexpr const char* kUpdateArg = "/UPDATE";
inline constexpr const char* kProgramArgsArg = "/ARGS";

inline constexpr const char* kInstallerProgramFolderVar = "VOSTREL_PROGRAM_FOLDER";
inline constexpr const char* kInstallerPackageFolderVar = "VOSTREL_PACKAGE_FOLDER";

// The package's program folder and installer, at its top level.
inline constexpr const char* kPackageProgramFolder = "program";
inline constexpr const char* kPackageInstallerName = "vostrel-installer.run";

struct InstallerArgs {
  bool restart = false;
  bool update = false;
  std::vector<std::string> program_args;
};

InstallerArgs parse_installer_args(const std::vector<std::string>& args);

}  // namespace vostrel::install_contract
