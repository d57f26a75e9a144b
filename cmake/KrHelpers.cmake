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

# kr_add_gtest(<name> LABEL <label> SOURCES ... LIBS ... [ENVIRONMENT VAR=value]
#              [X_DISPLAY]):
# one GoogleTest program, every test registered with CTest under the
# component's label (and run with the environment variable set, when given).
# X_DISPLAY marks a program that opens windows on the X server: such tests
# read their windows back from the screen, where a window of another test
# could cover them, so they never run at the same time as each other.
# A parameterised test is named by its instantiation's name generator (or
# its index), not by a print of its parameter: names stay the same from one
# build to the next. No test reaches a machine service the user may be
# running: those that start one name its socket themselves.
function(kr_add_gtest name)
  cmake_parse_arguments(T "X_DISPLAY" "LABEL;ENVIRONMENT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # One ENVIRONMENT value passes through the discovery's property list;
  # the machine service's socket is set through the modification list.
  set(environment ENVIRONMENT_MODIFICATION KR_MACHINE_SOCKET=set:none)
  if(T_ENVIRONMENT)
    list(APPEND environment ENVIRONMENT ${T_ENVIRONMENT})
  endif()
  if(T_X_DISPLAY)
    list(APPEND environment RESOURCE_LOCK kr-x-display)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 600 ${environment})
endfunction()

# kr_add_bench(<name> SOURCES ... LIBS ...): one Google Benchmark program.
function(kr_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/KrResources.cmake)
