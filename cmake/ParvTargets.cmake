# Small helpers so that areas can grow by adding files, without editing shared build files.

# Registers a test program's tests with CTest test by test, labelled with the program's name. The tests matching
# a REALTIME pattern (GoogleTest filter patterns; "*" for all) are those whose subject is real-time behaviour
# itself, run on the wall clock and judged by the engine's own counters: they are labelled "realtime" too, and run
# one at a time among themselves (the rest run beside them). Only these are run again when they fail
# (scripts/run-tests).
function(parv_discover_tests name)
  cmake_parse_arguments(D "" "" "REALTIME" ${ARGN})
  set(mode DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  set(environment ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  list(JOIN D_REALTIME ":" realtime)
  if(NOT realtime STREQUAL "*")
    set(others)
    if(realtime)
      set(others TEST_FILTER "-${realtime}")
    endif()
    gtest_discover_tests(${name} ${mode} ${others} PROPERTIES ${environment} LABELS ${name})
  endif()
  if(realtime)
    gtest_discover_tests(${name} ${mode} TEST_FILTER "${realtime}" TEST_LIST ${name}_realtime
      PROPERTIES ${environment} RESOURCE_LOCK realtime)
    # Discovery passes its properties on as one flat list, which cannot carry two labels: they are set by a
    # script of its own, read after the discovered tests are (it names them by their list).
    set(labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_realtime_labels.cmake)
    file(WRITE ${labels} "if(${name}_realtime)\n  set_tests_properties(\${${name}_realtime} PROPERTIES LABELS \"${name};realtime\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
  endif()
endfunction()

# A test executable from every .cpp in DIR but the EXCLUDE file names, registered with CTest test by test (its
# REALTIME patterns as above).
function(parv_add_test_dir name dir)
  cmake_parse_arguments(T "" "" "LIBS;EXCLUDE;REALTIME" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(file ${T_EXCLUDE})
    list(REMOVE_ITEM sources ${dir}/${file})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  if(TARGET Qt6::Core) # a build without Qt (PARV_DSP_ONLY) has nothing to moc
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} parv_test_home GTest::gmock GTest::gtest GTest::gtest_main
    Threads::Threads)
  parv_discover_tests(${name} REALTIME ${T_REALTIME})
endfunction()

# A static library from every .cpp below DIR outside tests/ folders (and outside EXCLUDE folders, which
# build targets of their own); an interface library while empty.
function(parv_glob_library name dir)
  cmake_parse_arguments(G "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.qrc)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  foreach(folder ${G_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${folder}/")
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    set_target_properties(${name} PROPERTIES AUTOMOC ON AUTORCC ON)
    target_include_directories(${name} PUBLIC ${dir})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir})
  endif()
endfunction()
