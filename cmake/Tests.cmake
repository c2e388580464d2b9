find_package(GTest REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(QV_TEST_PCH ${QV_PCH} <gtest/gtest.h> <gmock/gmock.h>)

# What a test may take before ctest ends it: a bound for a test that hangs, not a measure of speed.
# On a loaded machine every test takes several times as long as on a quiet one (a whole test
# executable took 700 s at a load average of 35 on eight cores), so the bound is far above that.
set(QV_TEST_TIMEOUT 3600)
# As root the tests hand folders in their TMPDIR to nobody: each test that does runs with one
# nobody can reach, whatever TMPDIR ctest was started with.
set(qv_reachable_tmpdir ${CMAKE_SOURCE_DIR}/tests/support/reachable-tmpdir)

file(GLOB_RECURSE support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER support_srcs EXCLUDE REGEX "/tests/support/(sim|keys)/")
add_library(qv_testsupport STATIC ${support_srcs})
target_include_directories(qv_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qv_testsupport PUBLIC qv_platform GTest::gtest GTest::gmock PkgConfig::HTTPLIB
  nlohmann_json::nlohmann_json PkgConfig::QV_X11 PkgConfig::QV_TURBOJPEG)
# Tests that build compressed replies.
target_link_libraries(qv_testsupport PUBLIC ZLIB::ZLIB)
# The WebRTC viewer (support/RtcViewer) drives its own webrtcbin.
target_link_libraries(qv_testsupport PRIVATE PkgConfig::QV_GST PkgConfig::QV_GSTSDP ${CMAKE_DL_LIBS})
target_precompile_headers(qv_testsupport PRIVATE ${QV_TEST_PCH})
# Test files of a folder compile together (unity build), as the sources do; files that include X11
# headers stay apart (Xlib's global Window, Screen and Font).
set_target_properties(qv_testsupport PROPERTIES UNITY_BUILD ON)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/support/Xvfb.cpp ${CMAKE_SOURCE_DIR}/tests/platform/X11ScreenTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/e2e/RemoteSupportE2E.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_compile_definitions(qv_testsupport PUBLIC QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QV_BINARY_DIR="${CMAKE_BINARY_DIR}")

# Test executables trust the test update-signing key; so does a staff edition built for the
# self-update end-to-end test.
add_library(qv_updatekey_test OBJECT ${CMAKE_SOURCE_DIR}/tests/support/keys/updatekey_test.cpp)
target_include_directories(qv_updatekey_test PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_executable(qvagent-staff-testkey $<TARGET_OBJECTS:qv_entry> $<TARGET_OBJECTS:qv_kind_staff>
  $<TARGET_OBJECTS:qv_updatekey_test>)
target_link_libraries(qvagent-staff-testkey PRIVATE ${QV_ALL_LIBS} qv_platform)

# The provider simulator: the fake provider server as a standalone program (scripts/run).
# Each feature adds its replies in a file of its own there (see tests/support/sim/Sim.h).
file(GLOB sim_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/sim/*.cpp)
# It signs its update offer with the test key, so it links that key's unit like the tests.
add_executable(qv-provider-sim ${sim_srcs} $<TARGET_OBJECTS:qv_updatekey_test>)
target_link_libraries(qv-provider-sim PRIVATE qv_testsupport)
set_target_properties(qv-provider-sim PROPERTIES UNITY_BUILD ON)

# One test executable per folder under tests/ (unit), plus tests/e2e (label e2e).
# Tests link the staff edition; a folder tests/<name>_<edition> links that edition instead.
file(GLOB test_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
foreach(dir IN LISTS test_dirs)
  get_filename_component(name ${dir} NAME)
  if(NOT IS_DIRECTORY ${dir} OR name STREQUAL "support" OR name STREQUAL "fixtures")
    continue()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    continue()
  endif()
  set(edition staff)
  foreach(ed customer kyvanta zelmora)
    if(name MATCHES "_${ed}$")
      set(edition ${ed})
    endif()
  endforeach()
  add_executable(test_${name} ${srcs} $<TARGET_OBJECTS:qv_kind_${edition}> $<TARGET_OBJECTS:qv_updatekey_test>)
  target_link_libraries(test_${name} PRIVATE ${QV_ALL_LIBS} qv_testsupport GTest::gtest_main)
  if(name STREQUAL "platform" OR name STREQUAL "e2e")
    target_precompile_headers(test_${name} PRIVATE ${QV_TEST_PCH})
  else()
    list(APPEND qv_test_pch_users test_${name})
  endif()
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON)
  if(name STREQUAL "e2e")
    set(label e2e)
    add_dependencies(test_${name} qvagent-staff qvagent-customer qvagent-kyvanta qvagent-zelmora qvagent-staff-testkey qv-provider-sim
      test_remote)
  elseif(name STREQUAL "chromium")
    set(label chromium)  # a real browser as the remote-support viewer (README: "Remote support over WebRTC")
  else()
    set(label unit)
  endif()
  if(NOT name STREQUAL "e2e" AND NOT name STREQUAL "chromium")
    list(APPEND QV_UNIT_TESTS test_${name})
  endif()
  add_test(NAME ${name} COMMAND ${qv_reachable_tmpdir} $<TARGET_FILE:test_${name}> --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${QV_TEST_TIMEOUT})
  # Libraries keep caches in the user's home (GStreamer its plugin registry): the tests' go to the
  # build folder, so that a test run leaves the home as it was.
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-cache")
endforeach()

# The test executables compile with the same flags, so one precompiled header, the platform
# tests', serves them all (but the end-to-end tests', which define QV_LAZY_LIBS). A user of it
# depends on that whole target: a unit test, which every build of the tests builds.
foreach(t IN LISTS qv_test_pch_users)
  target_precompile_headers(${t} REUSE_FROM test_platform)
endforeach()

# The folders of src/ include only the folders below them (scripts/layers).
add_test(NAME layers COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-layers)
set_tests_properties(layers PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT})
add_test(NAME layers_check COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/check-layers-test)
set_tests_properties(layers_check PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT})
# The scripts' own tests, each on a small project or machine of its own in a temp folder.
foreach(script bench-fuzz build-folder build-folder-others check-machine-folders ci deps help lazystubs reachable-tmpdir
    test-tmpdir warnings)
  string(REPLACE "-" "_" name "${script}_check")
  add_test(NAME ${name} COMMAND ${qv_reachable_tmpdir} ${CMAKE_SOURCE_DIR}/tests/scripts/${script}-test)
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT} SKIP_RETURN_CODE 77)
endforeach()
# The Chromium test skips as a whole (one case) where it cannot run: ctest says so, not "Passed".
if(TEST chromium)
  set_tests_properties(chromium PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] 1 test")
endif()
# As under a scripts/test started with a build folder of its own, as its ways out say.
set_property(TEST build_folder_check APPEND PROPERTY ENVIRONMENT "BUILD_DIR=${CMAKE_BINARY_DIR}" "QV_NO_SANITIZE=1")

# Test executables that start GStreamer: GLib drops the first block of its quark table when the
# table grows, an allocation its library constructor made. The leak checker can tell that block by
# its constructor frame only with full stack walks (GLib has no frame pointers), which are too slow
# for every test, so only these walk fully; tests/support/lsan.supp names the frame.
set(QV_GSTREAMER_TESTS platform webrtc)
if(QV_SANITIZE)
  foreach(name IN LISTS QV_GSTREAMER_TESTS)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0"
      "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan.supp")
  endforeach()
endif()

# The fuzz targets' seed corpora, replayed once by an ordinary build of every target (the
# fuzzers themselves are built by fuzz/CMakeLists.txt with clang). Each target's entry point is
# renamed so that all of them fit in one program.
file(GLOB fuzz_targets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/targets/*.cpp)
if(fuzz_targets)
  set(fuzz_decls "")
  set(fuzz_entries "")
  foreach(src IN LISTS fuzz_targets)
    get_filename_component(name ${src} NAME_WE)
    string(MAKE_C_IDENTIFIER ${name} id)
    set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=qvfuzz_${id}")
    string(APPEND fuzz_decls "extern \"C\" int qvfuzz_${id}(const uint8_t*, size_t);\n")
    string(APPEND fuzz_entries "    {\"${name}\", qvfuzz_${id}},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_registry.cpp CONTENT
"#include <cstddef>\n#include <cstdint>\nstruct QvFuzzTarget { const char* name; int (*run)(const uint8_t*, size_t); };\n${fuzz_decls}extern const QvFuzzTarget qvFuzzTargets[] = {\n${fuzz_entries}};\nextern const size_t qvFuzzTargetCount = sizeof qvFuzzTargets / sizeof qvFuzzTargets[0];\n")
  add_executable(fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/replay.cpp ${fuzz_targets} ${CMAKE_BINARY_DIR}/fuzz_registry.cpp
    $<TARGET_OBJECTS:qv_kind_staff> $<TARGET_OBJECTS:qv_updatekey_release>)
  target_include_directories(fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/fuzz)
  target_link_libraries(fuzz_replay PRIVATE ${QV_ALL_LIBS})
  add_test(NAME fuzz_replay COMMAND fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus)
  set_tests_properties(fuzz_replay PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT})
  list(APPEND QV_UNIT_TESTS fuzz_replay)
endif()

if(NOT QV_SANITIZE)
  include(${CMAKE_SOURCE_DIR}/cmake/ClangCheck.cmake)
endif()

# The unit test executables alone (the sanitizer pass builds only these).
add_custom_target(unit_tests DEPENDS ${QV_UNIT_TESTS})
