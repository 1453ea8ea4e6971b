# The program's version has one source: the cache variable VOSTREL_VERSION, a semantic version
# (MAJOR.MINOR.PATCH, an optional "-pre.release" and "+build" part). The project's numeric version
# is its MAJOR.MINOR.PATCH; the program, its update package and its tests read the whole text.

# vostrel_check_version(TEXT OUT_CORE): stops the configure unless TEXT is a semantic version;
# OUT_CORE receives its MAJOR.MINOR.PATCH.
function(vostrel_check_version text out_core)
  set(bad "VOSTREL_VERSION must be a semantic version such as 1.2.3 or 1.2.3-beta.1")
  set(ident_list "[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*")
  set(rest "${text}")
  set(build "")
  if(rest MATCHES "^([^+]*)\\+(.*)$")
    set(rest "${CMAKE_MATCH_1}")
    set(build "${CMAKE_MATCH_2}")
    if(NOT build MATCHES "^${ident_list}$")
      message(FATAL_ERROR "${bad}: '${text}'")
    endif()
  endif()
  set(pre "")
  if(rest MATCHES "^([^-]*)-(.*)$")
    set(rest "${CMAKE_MATCH_1}")
    set(pre "${CMAKE_MATCH_2}")
    if(NOT pre MATCHES "^${ident_list}$")
      message(FATAL_ERROR "${bad}: '${text}'")
    endif()
    # Numeric pre-release identifiers carry no leading zero.
    string(REPLACE "." ";" parts "${pre}")
    foreach(part IN LISTS parts)
      if(part MATCHES "^0[0-9]+$")
        message(FATAL_ERROR "${bad}: '${text}'")
      endif()
    endforeach()
  endif()
  set(num "(0|[1-9][0-9]*)")
  if(NOT rest MATCHES "^${num}\\.${num}\\.${num}$")
    message(FATAL_ERROR "${bad}: '${text}'")
  endif()
  set(${out_core} "${rest}" PARENT_SCOPE)
endfunction()
