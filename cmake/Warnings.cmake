# The build has no warning. With QV_WERROR every warning fails its compile, through the launcher
# cmake/werror: the compile commands do not change with the build's environment, so scripts/run
# (warnings shown, not fatal: a newer compiler warns more) and scripts/test (fatal) share one
# build folder without a configure or a rebuild between them.
option(QV_WERROR "Treat compiler warnings as errors (scripts/test; scripts/run only shows them)" OFF)
set(QV_WARNINGS -Wall -Wextra -Wno-unused-parameter)
add_compile_options(${QV_WARNINGS})
if(QV_WERROR)
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/werror ${CMAKE_BINARY_DIR}/warned-objects
      ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endforeach()
  # The clang parse (cmake/ClangCheck.cmake) is built by scripts/test alone.
  list(APPEND QV_WARNINGS -Werror)
endif()
