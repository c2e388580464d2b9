# Optional libraries loaded on first call.
#
# One executable is the menu-bar app and every root daemon. The daemons never call the media,
# screen, archive, Unicode, HTTP or property-list libraries the app needs, yet every library an
# executable links is mapped, relocated and partly written at start in every process. So the
# editions link stubs instead (cmake/LazyStubs.cpp writes them): the first call of a function
# of such a library opens it and fills that library's jump table; later calls jump straight
# through. Tests, benchmarks and fuzz targets link the real libraries.

set(QV_LAZY_DIR ${CMAKE_CURRENT_LIST_DIR})
set(qv_lazy_default OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$" AND NOT QV_SANITIZE)
  set(qv_lazy_default ON)
endif()
option(QV_LAZY_LIBS "Editions open optional libraries on first call (x86-64 Linux, no sanitizers)" ${qv_lazy_default})
if(QV_LAZY_LIBS AND NOT qv_lazy_default)
  message(STATUS "QV_LAZY_LIBS needs x86-64 Linux without sanitizers: linking every library normally")
  set(QV_LAZY_LIBS OFF)
endif()
if(QV_LAZY_LIBS)
  enable_language(ASM)
endif()

# Links `libs` (imported library targets) to `target` for every consumer except the executables
# that take stubs (property QV_LAZY_STUBS); their headers and flags reach every consumer.
function(qv_link_optional target scope)
  foreach(lib IN LISTS ARGN)
    target_link_libraries(${target} ${scope} "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QV_LAZY_STUBS>>>:${lib}>")
    set_property(GLOBAL APPEND PROPERTY QV_OPTIONAL_LIBS ${lib})
  endforeach()
endfunction()

# Links the stubs into `executables` instead of the optional libraries. The stubs cover what the
# static libraries `archives` and the object libraries `objects` import from those libraries.
function(qv_link_lazily)
  cmake_parse_arguments(arg "" "" "EXECUTABLES;ARCHIVES;OBJECTS" ${ARGN})
  if(NOT QV_LAZY_LIBS)
    return()
  endif()

  # The real files of the optional libraries, and of the libraries that stay linked (their
  # functions are never stubbed, should an optional library export one of them too).
  get_property(optional GLOBAL PROPERTY QV_OPTIONAL_LIBS)
  list(REMOVE_DUPLICATES optional)
  set(lazy_files "")
  foreach(lib IN LISTS optional)
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(items ${lib} INTERFACE_LINK_LIBRARIES)
      foreach(item IN LISTS items)
        if(item MATCHES "\\.so" AND EXISTS "${item}")
          list(APPEND lazy_files "${item}")
        endif()
      endforeach()
    else()
      list(APPEND lazy_files "$<TARGET_LINKER_FILE:${lib}>")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES lazy_files)
  set(kept_files "$<TARGET_LINKER_FILE:OpenSSL::SSL>" "$<TARGET_LINKER_FILE:OpenSSL::Crypto>")
  foreach(name libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name} OUTPUT_VARIABLE path
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${path}")
      list(APPEND kept_files "${path}")
    endif()
  endforeach()

  set(lines "")
  foreach(f IN LISTS lazy_files)
    string(APPEND lines "lazy ${f}\n")
  endforeach()
  foreach(f IN LISTS kept_files)
    string(APPEND lines "keep ${f}\n")
  endforeach()
  set(depends "")
  foreach(a IN LISTS arg_ARCHIVES)
    string(APPEND lines "input $<TARGET_FILE:${a}>\n")
    list(APPEND depends ${a})
  endforeach()
  foreach(o IN LISTS arg_OBJECTS)
    string(APPEND lines "input $<JOIN:$<TARGET_OBJECTS:${o}>,\ninput >\n")
    list(APPEND depends "$<TARGET_OBJECTS:${o}>")
  endforeach()
  set(inputs ${CMAKE_BINARY_DIR}/lazy_stubs_inputs.txt)
  file(GENERATE OUTPUT ${inputs} CONTENT "${lines}")

  # A host tool of our own reads the ELF symbol tables and writes the stubs.
  add_executable(qv_lazystubs ${QV_LAZY_DIR}/LazyStubs.cpp)
  set(out ${CMAKE_BINARY_DIR}/lazy_stubs.s)
  add_custom_command(OUTPUT ${out}
    COMMAND qv_lazystubs ${inputs} ${out}
    DEPENDS qv_lazystubs ${depends} ${inputs}
    COMMENT "Writing stubs for the libraries loaded on first call"
    VERBATIM)
  add_library(qv_lazy OBJECT ${out} ${QV_LAZY_DIR}/LazyResolve.cpp)
  # clang assembles a .s without the preprocessor and warns of every -D and -M flag it is given.
  if(CMAKE_ASM_COMPILER_ID STREQUAL "Clang")
    set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS -Wno-unused-command-line-argument)
  endif()
  foreach(exe IN LISTS arg_EXECUTABLES)
    set_property(TARGET ${exe} PROPERTY QV_LAZY_STUBS ON)
    target_link_libraries(${exe} PRIVATE qv_lazy ${CMAKE_DL_LIBS})
  endforeach()
endfunction()
