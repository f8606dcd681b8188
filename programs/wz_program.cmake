# How a program is built, and the rule that keeps test code out of it.
#
# wz_program(<name> [libraries...]) in programs/<name>/CMakeLists.txt makes
# the library wz<name> of every .cc file of the folder but main.cc (the
# program's logic, which its tests link), linked with the frame wzcli and the
# libraries given, and the executable <name> of main.cc alone, which an
# install puts in bin/.
#
# wz_version_line(<target>) gives a target's sources WZ_SYSTEM_TYPE and
# WZ_MACHINE_TYPE, the system and the processor named by the version lines
# (below); every program's library has them.
#
# wz_test_library(<target>) marks a library as test code (oracles, fixtures,
# test frameworks).  At the end of the configuration every program's whole
# link closure is walked; one that reaches test code stops the
# configuration with the path that led there.  GoogleTest and Google
# Benchmark count as test code by their names.
include_guard(GLOBAL)
include(GNUInstallDirs)

function(wz_program name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
  add_library(wz${name} STATIC ${sources})
  target_link_libraries(wz${name} PUBLIC wzcli ${ARGN})
  wz_version_line(wz${name})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
  target_link_libraries(${name} PRIVATE wz${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY WZ_PROGRAMS ${name})
endfunction()

# A version line says what the build was made for: the system and the
# processor CMake builds for (CMAKE_SYSTEM_NAME and CMAKE_SYSTEM_PROCESSOR,
# "Linux" and "x86_64" here; a cross build's toolchain file sets them to the
# target's), never the machine it happened to be built on.
function(wz_version_line target)
  target_compile_definitions(${target} PRIVATE WZ_SYSTEM_TYPE="${CMAKE_SYSTEM_NAME}"
                                               WZ_MACHINE_TYPE="${CMAKE_SYSTEM_PROCESSOR}")
endfunction()

function(wz_test_library target)
  set_property(TARGET ${target} PROPERTY WZ_TEST_CODE TRUE)
endfunction()

# The targets a target links directly: its link items and interface link
# items that name targets, aliases resolved.
function(_wz_direct_links target out)
  set(items)
  set(properties INTERFACE_LINK_LIBRARIES)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT imported)
    list(APPEND properties LINK_LIBRARIES)
  endif()
  foreach(property IN LISTS properties)
    get_target_property(values ${target} ${property})
    if(values)
      list(APPEND items ${values})
    endif()
  endforeach()
  set(result)
  foreach(item IN LISTS items)
    # $<LINK_ONLY:x> and $<$<condition>:x>, whatever the condition: a
    # program must not link test code in any configuration.
    set(before "")
    while(NOT item STREQUAL before)
      set(before "${item}")
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      string(REGEX REPLACE "^\\$<\\$<[^>]*>:(.*)>$" "\\1" item "${item}")
    endwhile()
    if(item MATCHES "^::@" OR NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(aliased "${item}" ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    list(APPEND result ${item})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_wz_is_test_code target out)
  get_target_property(marked ${target} WZ_TEST_CODE)
  if(marked OR target MATCHES "^(GTest|GMock|gtest|gmock|benchmark)")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Walks a program's link closure breadth-first, keeping for each target the
# path it was reached by, and stops at the first test code.
function(_wz_check_program program)
  set(queue ${program})
  set(seen ${program})
  set(path_${program} ${program})
  while(queue)
    list(POP_FRONT queue current)
    _wz_direct_links(${current} links)
    foreach(next IN LISTS links)
      if(next IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${next})
      set(path_${next} "${path_${current}} -> ${next}")
      _wz_is_test_code(${next} test_code)
      if(test_code)
        message(FATAL_ERROR "Program '${program}' links test code: ${path_${next}}.  "
                            "Test oracles and frameworks never enter a program.")
      endif()
      list(APPEND queue ${next})
    endforeach()
  endwhile()
endfunction()

function(_wz_check_programs)
  get_property(programs GLOBAL PROPERTY WZ_PROGRAMS)
  foreach(program IN LISTS programs)
    _wz_check_program(${program})
  endforeach()
endfunction()

# Every target exists only once the whole tree is read.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _wz_check_programs)
