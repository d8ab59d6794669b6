# Small helpers so that areas can grow by adding files, without editing shared build files.

# A test executable from every .cpp in DIR but the EXCLUDE file names, registered with CTest test by test.
function(parv_add_test_dir name dir)
  cmake_parse_arguments(T "" "" "LIBS;EXCLUDE" ${ARGN})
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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS ${name})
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
