# `cmake --install` lays the program down in a prefix as a desktop program of the user or the
# system (README: --prefix ~/.local for one user):
#   lib/vostrel/vostrel                     the program, in a folder of its own
#   lib/vostrel/vostrel-program-folder      the marker: this folder is the program's own (updates
#                                           replace what it holds; a shared folder never is)
#   lib/vostrel/vostrel-installer           our installer (updates and the restore after a failed one)
#   bin/vostrel                             a link to the program
#   share/applications/<id>.desktop         the desktop entry, named after the application id, which
#                                           is also the windows' class (StartupWMClass), so docks
#                                           and task switchers match the windows to the entry
#   share/icons/hicolor/<size>/apps/<id>.*  the icon at every theme size, and scalable
#   share/polkit-1/actions/<action>.policy  the quick unlock's action (polkit reads it only from the
#                                           system's own share/ folder: a per-user prefix leaves
#                                           the quick unlock "unsupported")
# No autostart entry is installed: starting at sign-in is the user's choice, made in setup.
# The program folder's layout is one list (cmake/program-folder.cmake), which the installer's
# check that a folder is complete reads as well: every program in it is installed here.
include(${CMAKE_CURRENT_LIST_DIR}/program-folder.cmake)

install(TARGETS ${VOSTREL_PROGRAM_FOLDER_PROGRAMS} RUNTIME DESTINATION ${VOSTREL_PROGRAM_FOLDER})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/${VOSTREL_PROGRAM_FOLDER_MARKER} DESTINATION ${VOSTREL_PROGRAM_FOLDER})
install(DIRECTORY ${VOSTREL_ICON_THEME_DIR}/ DESTINATION share/icons/hicolor)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/com.vostrox.shell.quick-unlock.policy DESTINATION share/polkit-1/actions)

# The link and the desktop entry name the prefix given at install time (which --prefix sets).
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${_root}/bin\" \"\${_root}/share/applications\")
  file(REMOVE \"\${_root}/bin/vostrel\")
  file(CREATE_LINK \"../${VOSTREL_PROGRAM_FOLDER}/vostrel\" \"\${_root}/bin/vostrel\" SYMBOLIC)
  file(READ \"${PROJECT_SOURCE_DIR}/cmake/desktop-entry.in\" _entry)
  string(REPLACE \"@EXEC@\" \"\${CMAKE_INSTALL_PREFIX}/bin/vostrel\" _entry \"\${_entry}\")
  string(REPLACE \"@ICON@\" \"${VOSTREL_APP_ID}\" _entry \"\${_entry}\")
  string(REPLACE \"@APP_ID@\" \"${VOSTREL_APP_ID}\" _entry \"\${_entry}\")
  file(WRITE \"\${_root}/share/applications/${VOSTREL_APP_ID}.desktop\" \"\${_entry}\")
  message(STATUS \"Installing: \${_root}/bin/vostrel and share/applications/${VOSTREL_APP_ID}.desktop\")
")

# Our installer lies beside the program (it is in the list above); every update package carries it
# as well.

# `cmake --build build --target update_package` makes the update package of this build (a ZIP
# with the installer and the program folder), signs it with the minisign key named here and
# writes its release manifest entry, all in build/update-package/.
set(VOSTREL_UPDATE_KEY "" CACHE FILEPATH "minisign secret key (no password) that signs update packages")
set(VOSTREL_UPDATE_BASE_URL "https://localhost/updates" CACHE STRING "Address the update packages are served from")
add_custom_target(update_package
  COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/make-update-package.py
          --program $<TARGET_FILE:vostrel> --installer $<TARGET_FILE:vostrel-installer>
          --marker ${PROJECT_SOURCE_DIR}/cmake/vostrel-program-folder --version ${VOSTREL_VERSION}
          --key "${VOSTREL_UPDATE_KEY}" --base-url "${VOSTREL_UPDATE_BASE_URL}"
          --out ${PROJECT_BINARY_DIR}/update-package
  DEPENDS vostrel vostrel-installer
  VERBATIM)
