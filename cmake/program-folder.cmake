# The installed program folder, read by cmake/install.cmake (what it installs there) and by
# src/install_contract (the check that a folder is a complete program folder): one list for both.
#   VOSTREL_PROGRAM_FOLDER           the folder under the prefix
#   VOSTREL_PROGRAM_FOLDER_MARKER    the marker file: the folder is the program's own
#   VOSTREL_PROGRAM_FOLDER_PROGRAMS  the programs it holds, each named after its target, each an
#                                    executable regular file (the first is the program itself)
set(VOSTREL_PROGRAM_FOLDER lib/vostrel)
set(VOSTREL_PROGRAM_FOLDER_MARKER vostrel-program-folder)
set(VOSTREL_PROGRAM_FOLDER_PROGRAMS vostrel vostrel-installer)
