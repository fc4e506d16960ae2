# zvk_library(<name> [SOURCES file...] [INCLUDE_DIRS dir...] [DEPS target...])
#
# One library per product folder. With SOURCES it is a static library of
# those files (a file that is listed but missing stops the configure); a
# folder that holds only declarations leaves SOURCES out and becomes an
# INTERFACE library. Dependencies are public, so a user of a library gets
# the include paths of everything below it.
function(zvk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDE_DIRS;DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zvk_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIRS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zvk_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDE_DIRS})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
