# The built part of the page store: fonts and licences from the pinned npm packages, the brand
# README with its pins, and the memory guides (pages, prompt, step pictures, PDFs, previews).
# Sets VOSTREL_UI_BUILT_DIR (the folder) and VOSTREL_UI_BUILT_STAMP (made after the folder).
find_program(VOSTREL_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(VOSTREL_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(VOSTREL_PDFTOPPM pdftoppm REQUIRED)

set(VOSTREL_UI_BUILT_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/ui-built)
set(VOSTREL_UI_BUILT_STAMP ${CMAKE_CURRENT_BINARY_DIR}/generated/ui-built.stamp)
set(_ui_node_modules ${PROJECT_SOURCE_DIR}/node_modules)

# The npm packages of package.json (fonts, icons, the browser driver and version oracle of the tests)
# come from scripts/install-deps.sh; without them the build would fail late, deep in the asset step.
file(READ ${PROJECT_SOURCE_DIR}/package.json _npm_manifest)
string(JSON _npm_count LENGTH "${_npm_manifest}" devDependencies)
set(_npm_missing "")
set(i 0)
while(i LESS _npm_count)
  string(JSON _npm_name MEMBER "${_npm_manifest}" devDependencies ${i})
  if(NOT EXISTS ${_ui_node_modules}/${_npm_name}/package.json)
    list(APPEND _npm_missing ${_npm_name})
  endif()
  math(EXPR i "${i} + 1")
endwhile()
if(_npm_missing)
  list(JOIN _npm_missing ", " _npm_missing)
  # The leading space keeps the message on one line.
  message(FATAL_ERROR " npm packages missing from node_modules (${_npm_missing}): run scripts/install-deps.sh")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/package.json)
file(GLOB _ui_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.py ${CMAKE_CURRENT_LIST_DIR}/*.txt)
add_custom_command(OUTPUT ${VOSTREL_UI_BUILT_STAMP}
  COMMAND ${VOSTREL_SYSTEM_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/build_ui_assets.py
          ${VOSTREL_UI_BUILT_DIR} ${PROJECT_SOURCE_DIR}/ui ${_ui_node_modules} ${VOSTREL_UI_BUILT_STAMP}
  DEPENDS ${_ui_scripts} ${PROJECT_SOURCE_DIR}/ui/assets/vostrel.svg ${PROJECT_SOURCE_DIR}/package-lock.json
  COMMENT "Building fonts, guide pictures and PDFs of the page store"
  VERBATIM)
