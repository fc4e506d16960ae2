# How test folders and test binaries are declared (tests/CMakeLists.txt and
# each folder's CMakeLists.txt). Every test is registered with two ctest
# labels: its folder's module ("display", "service", "faults" ...) and where
# it runs ("host" or "sandbox"), so `ctest -L display` or `ctest -L host`
# picks them.

# zvk_test_folder(<folder> LABEL <module> [HOST] [SANDBOX] [TOOLS])
#
# Adds tests/<folder>, whose tests carry the label <module>. HOST: it holds
# binaries that run on the build machine as they are (in a cross build,
# under qemu-user). SANDBOX: it holds binaries that run inside the device
# sandbox or start sandboxes of their own. TOOLS: its tests are of the host
# tools, which only a host build with ZVK_BUILD_TOOLS makes. A folder that
# can hold nothing buildable here is left out and named.
function(zvk_test_folder folder)
  cmake_parse_arguments(ARG "HOST;SANDBOX;TOOLS" "LABEL" "" ${ARGN})
  if(NOT ARG_LABEL OR NOT (ARG_HOST OR ARG_SANDBOX))
    message(FATAL_ERROR "zvk_test_folder(${folder}): needs LABEL and HOST and/or SANDBOX")
  endif()
  if(ARG_TOOLS AND NOT ZVK_TESTS_OF_TOOLS)
    set_property(GLOBAL APPEND PROPERTY ZVK_TESTS_LEFT_OUT ${folder})
    return()
  endif()
  if(NOT ARG_HOST AND NOT ZVK_TESTS_IN_SANDBOX)
    set_property(GLOBAL APPEND PROPERTY ZVK_TESTS_LEFT_OUT ${folder})
    return()
  endif()
  set(ZVK_TEST_FOLDER ${folder})
  set(ZVK_TEST_LABEL ${ARG_LABEL})
  set(ZVK_TEST_HOST ${ARG_HOST})
  set(ZVK_TEST_SANDBOX ${ARG_SANDBOX})
  add_subdirectory(${folder})
endfunction()

# Labels every test gtest_discover_tests finds in <target>: the folder's
# module and `where`. (A list cannot go through gtest_discover_tests'
# PROPERTIES, so a ctest include file run after its own sets them.)
function(_zvk_test_labels target where)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_${where}_labels.cmake)
  file(WRITE ${file}
"if(${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ZVK_TEST_LABEL};${where}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# The folder's mark must allow a binary of this kind.
function(_zvk_test_check_kind target kind)
  if(NOT ZVK_TEST_${kind})
    message(FATAL_ERROR "${target}: tests/${ZVK_TEST_FOLDER} is not marked ${kind} "
                        "in tests/CMakeLists.txt")
  endif()
endfunction()

# zvk_host_test(<target> [TIMEOUT seconds] [TEST_PREFIX prefix] [TEST_FILTER filter]
#               [NEEDS target ...])
#
# A gtest binary that runs on the build machine as it is. NEEDS: programs
# it runs, built first. TEST_FILTER: only these of its tests (a gtest
# filter), for a binary whose other tests are registered otherwise.
function(zvk_host_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT;TEST_PREFIX;TEST_FILTER" "NEEDS" ${ARGN})
  _zvk_test_check_kind(${target} HOST)
  if(ARG_NEEDS)
    add_dependencies(${target} ${ARG_NEEDS})
  endif()
  set(extra)
  if(ARG_TIMEOUT)
    list(APPEND extra PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_TEST_PREFIX)
    list(APPEND extra TEST_PREFIX ${ARG_TEST_PREFIX})
  endif()
  if(ARG_TEST_FILTER)
    list(APPEND extra TEST_FILTER ${ARG_TEST_FILTER})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 ${extra})
  _zvk_test_labels(${target} host)
endfunction()

# zvk_python_test(<name> <script>)
#
# A Python unittest script run on the host with the system's interpreter,
# as the sandbox runs (-I -S: nothing from the user's environment). Its
# labels are the module's, "host", and "python" (it is no binary: the
# valgrind run leaves it out).
function(zvk_python_test name script)
  _zvk_test_check_kind(${name} HOST)
  add_test(NAME ${name} COMMAND /usr/bin/python3 -IS ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  set_tests_properties(${name} PROPERTIES LABELS "${ZVK_TEST_LABEL};host;python")
endfunction()

# zvk_sandbox_host_test(<target> [TIMEOUT seconds] [TEST_FILTER filter] [COST n])
#
# A gtest binary that runs on the host and starts device sandboxes of its
# own (RunSandbox, the device-run harness, scripts that make one). Built
# only where the sandboxed tests are; the sandbox's helpers, the service
# and the package builder are built first. COST: ctest starts tests of a
# higher cost first, as long as it has no timings of its own from an
# earlier run (a fresh clone): give one to a test that runs for minutes,
# so that it does not start last and run alone at the end of `ctest -j`.
function(zvk_sandbox_host_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT;TEST_FILTER;COST" "" ${ARGN})
  _zvk_test_check_kind(${target} SANDBOX)
  add_dependencies(${target} update_app mkupdate propertyd getprop setprop devsim)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(filter)
  if(ARG_TEST_FILTER)
    set(filter TEST_FILTER ${ARG_TEST_FILTER})
  endif()
  set(cost)
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  gtest_discover_tests(${target} ${filter} DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${cost})
  _zvk_test_labels(${target} sandbox)
endfunction()

# zvk_sandboxed_test(<target>
#                    [PROPS file] [PROP KEY=VALUE ...] [PROFILE file] [STAGE dir]
#                    [TIMEOUT seconds] [NO_DEVSIM] [NO_PROPERTYD])
#
# Makes <target> (an add_executable of gtest tests) run inside the device
# sandbox: links zvk_test_sandbox_main, records the sandbox settings in the
# binary, makes the build's propertyd/devsim a dependency and registers the
# tests, one sandbox per test. TIMEOUT (default 300) limits one run of the
# binary in its sandbox; the ctest time-out of each test is a minute above
# it. Environment variables at run time override the settings:
# ZVK_TEST_PROPS, ZVK_TEST_PROFILE, ZVK_TEST_STAGE, ZVK_TEST_TIMEOUT,
# ZVK_TEST_DEVSIM=0, ZVK_TEST_PROPERTYD=0.
function(zvk_sandboxed_test target)
  cmake_parse_arguments(ARG "NO_DEVSIM;NO_PROPERTYD" "PROPS;PROFILE;STAGE;TIMEOUT" "PROP" ${ARGN})
  _zvk_test_check_kind(${target} SANDBOX)

  # C string literal of a CMake value (or a null pointer when unset).
  function(_zvk_c_literal value out)
    if(value STREQUAL "")
      set(${out} "nullptr" PARENT_SCOPE)
    else()
      string(REPLACE "\\" "\\\\" value "${value}")
      string(REPLACE "\"" "\\\"" value "${value}")
      set(${out} "\"${value}\"" PARENT_SCOPE)
    endif()
  endfunction()

  # The sandbox's own time limit ends a hung test cleanly (helpers stopped,
  # run directory kept); ctest's comes a minute later as a backstop.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR ctest_timeout "${ARG_TIMEOUT} + 60")

  foreach(f PROPS PROFILE STAGE)
    if(ARG_${f})
      get_filename_component(ARG_${f} "${ARG_${f}}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
  endforeach()
  _zvk_c_literal("${ARG_PROPS}" c_props_file)
  _zvk_c_literal("${ARG_PROFILE}" c_profile)
  _zvk_c_literal("${ARG_STAGE}" c_stage)
  _zvk_c_literal("${ARG_TIMEOUT}" c_timeout)
  set(c_prop_list "")
  foreach(p ${ARG_PROP})
    _zvk_c_literal("${p}" lit)
    string(APPEND c_prop_list "${lit}, ")
  endforeach()
  if(ARG_NO_DEVSIM)
    set(c_devsim false)
  else()
    set(c_devsim true)
  endif()
  if(ARG_NO_PROPERTYD)
    set(c_propertyd false)
  else()
    set(c_propertyd true)
  endif()

  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_sandbox_defaults.cpp)
  file(GENERATE OUTPUT ${gen} CONTENT
"// Generated by zvk_sandboxed_test(${target}) in tests/support/zvk_tests.cmake.
#include \"sandbox_defaults.h\"

namespace {
const char* const kProps[] = {${c_prop_list}nullptr};
const zvk::test::SandboxDefaults kDefaults{${c_props_file}, kProps, ${c_profile}, ${c_stage}, ${c_timeout}, ${c_devsim}, ${c_propertyd}};
}  // namespace

const zvk::test::SandboxDefaults* zvk_test_sandbox_defaults() { return &kDefaults; }
")
  target_sources(${target} PRIVATE ${gen})
  target_link_libraries(${target} PRIVATE zvk_test_sandbox_main)
  add_dependencies(${target} propertyd getprop setprop devsim)

  # Each test runs in a sandbox of its own: allow for helper start-up.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${ctest_timeout})
  _zvk_test_labels(${target} sandbox)
endfunction()
