# kr_add_component_dirs(<top> ...): add_subdirectory for each outermost folder
# below <top> that holds a CMakeLists.txt.
function(kr_add_component_dirs)
  foreach(top IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${top})
      continue()
    endif()
    file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR}
         CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${top}/*/CMakeLists.txt)
    list(SORT lists)
    set(added "")
    foreach(l IN LISTS lists)
      get_filename_component(dir ${l} DIRECTORY)
      set(covered FALSE)
      foreach(a IN LISTS added)
        string(FIND "${dir}/" "${a}/" pos)
        if(pos EQUAL 0)
          set(covered TRUE)
        endif()
      endforeach()
      if(NOT covered)
        list(APPEND added ${dir})
        add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
      endif()
    endforeach()
  endforeach()
endfunction()

# kr_add_gtest(<name> LABEL <label> SOURCES ... LIBS ...): one GoogleTest
# program, every test registered with CTest under the component's label.
# A parameterised test is named by its instantiation's name generator (or
# its index), not by a print of its parameter: names stay the same from one
# build to the next. No test reaches a machine service the user may be
# running: those that start one name its socket themselves.
function(kr_add_gtest name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 600 ENVIRONMENT KR_MACHINE_SOCKET=none)
endfunction()

# kr_add_bench(<name> SOURCES ... LIBS ...): one Google Benchmark program.
function(kr_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/KrResources.cmake)
