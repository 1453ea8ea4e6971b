# The built part of the page store: fonts and licences from the pinned npm packages, the brand
# README with its pins, and the memory guides (pages, prompt, step pictures, PDFs, previews).
# Sets VOSTREL_UI_BUILT_DIR (the folder) and VOSTREL_UI_BUILT_STAMP (made after the folder).
find_program(VOSTREL_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(VOSTREL_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(VOSTREL_PDFTOPPM pdftoppm REQUIRED)

set(VOSTREL_UI_BUILT_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/ui-built)
set(VOSTREL_UI_BUILT_STAMP ${CMAKE_CURRENT_BINARY_DIR}/generated/ui-built.stamp)
set(_ui_node_modules ${PROJECT_SOURCE_DIR}/node_modules)
file(GLOB _ui_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.py ${CMAKE_CURRENT_LIST_DIR}/*.txt)
add_custom_command(OUTPUT ${VOSTREL_UI_BUILT_STAMP}
  COMMAND ${VOSTREL_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/build_ui_assets.py
          ${VOSTREL_UI_BUILT_DIR} ${PROJECT_SOURCE_DIR}/ui ${_ui_node_modules} ${VOSTREL_UI_BUILT_STAMP}
  DEPENDS ${_ui_scripts} ${PROJECT_SOURCE_DIR}/ui/assets/vostrel.svg ${PROJECT_SOURCE_DIR}/package-lock.json
  COMMENT "Building fonts, guide pictures and PDFs of the page store"
  VERBATIM)
