# The fuzzers are built with clang (fuzz/run), everything else with the default compiler, so a
# construct only the default compiler takes would stop fuzz/run unnoticed. Target clang_check
# parses with clang, without generating code, what the fuzz build compiles: each library folder
# in the batches of its unity build over one shared precompiled header (as that build does), and
# each fuzz target alone. Every batch leaves a stamp and a dependency file, so a later run parses
# only what changed. It warns as the build does, so a warning only clang gives is seen (and, with
# QV_WERROR, fails). Test clang_check (label "compile") builds the target; the sanitizer pass does
# not repeat it.
find_program(QV_CLANGXX NAMES clang++ clang++-14)
if(NOT QV_CLANGXX)
  message(STATUS "clang++ not found: the fuzz sources are not checked with clang (scripts/deps installs it)")
  return()
endif()

set(check_dir ${CMAKE_BINARY_DIR}/clang-check)
set(pch_text "")
foreach(header IN LISTS QV_PCH)
  string(APPEND pch_text "#include ${header}\n")
endforeach()
file(CONFIGURE OUTPUT ${check_dir}/pch.hxx CONTENT "${pch_text}")
set(pch ${check_dir}/pch.hxx.pch)
add_custom_command(OUTPUT ${pch}
  COMMAND ${QV_CLANGXX} -std=c++20 -x c++-header ${check_dir}/pch.hxx -o ${pch} -MD -MF ${pch}.d -MT ${pch}
  DEPFILE ${pch}.d DEPENDS ${check_dir}/pch.hxx VERBATIM COMMENT "clang check: precompiled header")

set(stamps "")
set(clang_deps ${pch})
# Parses `src` with the remaining arguments and leaves a stamp; waits for what `clang_deps` names.
function(qv_clang_parse name src)
  set(stamp ${check_dir}/${name}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${QV_CLANGXX} -std=c++20 -fsyntax-only ${QV_WARNINGS} ${ARGN} ${src} -MD -MF ${stamp}.d -MT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPFILE ${stamp}.d DEPENDS ${src} ${clang_deps} COMMAND_EXPAND_LISTS VERBATIM COMMENT "clang check: ${name}")
  set(stamps ${stamps} ${stamp} PARENT_SCOPE)
endfunction()

foreach(lib IN LISTS QV_LIBS)
  set(flags
    "$<$<BOOL:$<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>>:-I$<JOIN:$<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>>"
    "$<$<BOOL:$<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>>:-D$<JOIN:$<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>,$<SEMICOLON>-D>>"
    -include-pch ${pch})
  get_target_property(srcs ${lib} SOURCES)
  get_target_property(batch_size ${lib} UNITY_BUILD_BATCH_SIZE)
  if(NOT batch_size)
    set(batch_size 8)
  endif()
  set(batch "")
  set(count 0)
  set(n 0)
  foreach(src IN LISTS srcs)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    get_source_file_property(alone ${abs} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      get_filename_component(base ${abs} NAME_WE)
      qv_clang_parse(${lib}_${base} ${abs} ${flags})
      continue()
    endif()
    string(APPEND batch "#include \"${abs}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch_size)
      file(CONFIGURE OUTPUT ${check_dir}/${lib}_${n}.cpp CONTENT "${batch}")
      qv_clang_parse(${lib}_${n} ${check_dir}/${lib}_${n}.cpp ${flags})
      math(EXPR n "${n} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${check_dir}/${lib}_${n}.cpp CONTENT "${batch}")
    qv_clang_parse(${lib}_${n} ${check_dir}/${lib}_${n}.cpp ${flags})
  endif()
endforeach()
set(clang_deps "")

# The fuzz targets and the two units every fuzzer links, as fuzz/CMakeLists.txt builds them.
file(GLOB fuzz_check_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/targets/*.cpp)
foreach(src IN LISTS fuzz_check_srcs)
  get_filename_component(base ${src} NAME_WE)
  qv_clang_parse(fuzz_${base} ${src} -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/fuzz)
endforeach()
qv_clang_parse(kind_staff ${CMAKE_SOURCE_DIR}/src/main/kind_staff.cpp -I${CMAKE_SOURCE_DIR}/src
  "-DQV_DEFAULT_SERVER=\"${QV_SERVER_STAFF}\"")
qv_clang_parse(updatekey_release ${CMAKE_SOURCE_DIR}/src/platform/updatekey_release.cpp -I${CMAKE_SOURCE_DIR}/src
  "-DQV_UPDATE_KEY=\"\"")

add_custom_target(clang_check DEPENDS ${stamps})
set(clang_jobs $ENV{JOBS})
if(NOT clang_jobs)
  set(clang_jobs 2)
endif()
add_test(NAME clang_check COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target clang_check -j ${clang_jobs})
# Started first: it is the longest test of a fresh build, and it runs beside the others.
set_tests_properties(clang_check PROPERTIES LABELS compile TIMEOUT ${QV_TEST_TIMEOUT} COST 10000)
