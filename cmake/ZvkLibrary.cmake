# zvk_library(<name> [INCLUDE_DIRS dir...] [DEPS target...])
#
# One library per source folder: every .cpp in the folder (not in
# subfolders) goes into a static library <name>; a folder holding only
# declarations becomes an INTERFACE library. Dependencies are public, so a
# user of a library gets the include paths of everything below it.
function(zvk_library name)
  cmake_parse_arguments(ARG "" "" "INCLUDE_DIRS;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIRS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zvk_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDE_DIRS})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
