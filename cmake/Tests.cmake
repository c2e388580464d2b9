find_package(GTest REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(QV_TEST_PCH ${QV_PCH} <gtest/gtest.h> <gmock/gmock.h>)

file(GLOB_RECURSE support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER support_srcs EXCLUDE REGEX "/tests/support/sim/")
add_library(qv_testsupport STATIC ${support_srcs})
target_include_directories(qv_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qv_testsupport PUBLIC qv_platform GTest::gtest GTest::gmock PkgConfig::HTTPLIB
  nlohmann_json::nlohmann_json PkgConfig::QV_X11 PkgConfig::QV_TURBOJPEG)
target_precompile_headers(qv_testsupport PRIVATE ${QV_TEST_PCH})
target_compile_definitions(qv_testsupport PUBLIC QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QV_BINARY_DIR="${CMAKE_BINARY_DIR}")

# The provider simulator: the fake provider server as a standalone program (scripts/run).
# Each feature adds its replies in a file of its own there (see tests/support/sim/Sim.h).
file(GLOB sim_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/sim/*.cpp)
add_executable(qv-provider-sim ${sim_srcs})
target_link_libraries(qv-provider-sim PRIVATE qv_testsupport)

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
  add_executable(test_${name} ${srcs} $<TARGET_OBJECTS:qv_kind_${edition}>)
  target_link_libraries(test_${name} PRIVATE ${QV_ALL_LIBS} qv_testsupport GTest::gtest_main)
  target_precompile_headers(test_${name} PRIVATE ${QV_TEST_PCH})
  if(name STREQUAL "e2e")
    set(label e2e)
    add_dependencies(test_${name} qvagent-staff qvagent-customer qvagent-kyvanta qvagent-zelmora)
  else()
    set(label unit)
  endif()
  add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 900)
endforeach()
