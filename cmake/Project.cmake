# Helpers shared by every folder's CMakeLists.txt.

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(qdc_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# A deliverable or run-time library loaded through the stand-in loader: a shared object with the file name the
# system gives it (for example QDC518.sys or QDCScale.dll). Only what is marked for export is visible.
#   qdc_add_module(<target> FILE_NAME <name> SOURCES <...> [LIBS <...>])
function(qdc_add_module target)
  cmake_parse_arguments(M "" "FILE_NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${M_SOURCES})
  # Without this, g++ "unique" symbols keep a module mapped after its last FreeLibrary and its globals survive.
  target_compile_options(${target} PRIVATE -fno-gnu-unique)
  string(REGEX MATCH "\\.[^.]*$" suffix "${M_FILE_NAME}")
  string(REGEX REPLACE "\\.[^.]*$" "" stem "${M_FILE_NAME}")
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${stem}" SUFFIX "${suffix}"
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE ${M_LIBS})
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# A GoogleTest executable registered with CTest.
#   qdc_add_test(<target> SOURCES <...> [LIBS <...>] [DEPENDS <targets the test loads at run time>])
function(qdc_add_test target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_DEPENDS)
    add_dependencies(${target} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
