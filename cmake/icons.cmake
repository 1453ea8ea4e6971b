# The program's icon, drawn once as icons/vostrel.svg and rendered at build with rsvg-convert:
#   VOSTREL_ICON_THEME_DIR   hicolor/<N>x<N>/apps/<id>.png for every theme size, and scalable/
#   VOSTREL_ICON_STORE_DIR   icons/window-icon.png (256 px), a built folder of the page store: the
#                            default window icon and the trays' picture
#   VOSTREL_ICON_STAMP       made after both
find_program(VOSTREL_ICON_RSVG rsvg-convert REQUIRED)
set(VOSTREL_APP_ID "com.vostrox.shell")
set(VOSTREL_ICON_SOURCE ${PROJECT_SOURCE_DIR}/icons/vostrel.svg)
set(VOSTREL_ICON_SIZES 16 22 24 32 48 64 128 256)
set(VOSTREL_ICON_THEME_DIR ${PROJECT_BINARY_DIR}/icons/hicolor)
set(VOSTREL_ICON_STORE_DIR ${PROJECT_BINARY_DIR}/icons/store)
set(VOSTREL_ICON_STAMP ${PROJECT_BINARY_DIR}/icons/icons.stamp)

set(_icon_commands)
foreach(size IN LISTS VOSTREL_ICON_SIZES)
  set(_dir ${VOSTREL_ICON_THEME_DIR}/${size}x${size}/apps)
  list(APPEND _icon_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${VOSTREL_ICON_RSVG} -w ${size} -h ${size} -o ${_dir}/${VOSTREL_APP_ID}.png ${VOSTREL_ICON_SOURCE})
endforeach()
add_custom_command(OUTPUT ${VOSTREL_ICON_STAMP}
  ${_icon_commands}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VOSTREL_ICON_THEME_DIR}/scalable/apps ${VOSTREL_ICON_STORE_DIR}/icons
  COMMAND ${CMAKE_COMMAND} -E copy ${VOSTREL_ICON_SOURCE} ${VOSTREL_ICON_THEME_DIR}/scalable/apps/${VOSTREL_APP_ID}.svg
  COMMAND ${CMAKE_COMMAND} -E copy ${VOSTREL_ICON_THEME_DIR}/256x256/apps/${VOSTREL_APP_ID}.png
          ${VOSTREL_ICON_STORE_DIR}/icons/window-icon.png
  COMMAND ${CMAKE_COMMAND} -E touch ${VOSTREL_ICON_STAMP}
  DEPENDS ${VOSTREL_ICON_SOURCE}
  COMMENT "Rendering the program's icon"
  VERBATIM)
add_custom_target(vostrel_icons DEPENDS ${VOSTREL_ICON_STAMP})
