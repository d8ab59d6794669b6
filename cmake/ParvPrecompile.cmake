# Most of a compile is parsing the standard library's, Qt's and GoogleTest's headers, the same in every file:
# precompiled once per target with several sources, they halve a cold clang build (the sanitizer
# configuration's, where they are on by default). Not with gcc: its precompiled header (about 140 MB here) is
# loaded whole by every file, which costs what it saves. Off by default otherwise, so that the everyday build
# keeps checking that each file includes what it uses; the test command turns it on for its fresh build.
if(PARV_SANITIZE)
  set(precompile_default ON)
else()
  set(precompile_default OFF)
endif()
option(PARV_PRECOMPILE "Precompile the common headers of the larger targets" ${precompile_default})

set(PARV_PRECOMPILE_STD <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <functional> <limits>
  <map> <memory> <optional> <string> <thread> <vector>)
set(PARV_PRECOMPILE_QT <QByteArray> <QCoreApplication> <QDir> <QFile> <QFileInfo> <QJsonArray> <QJsonDocument>
  <QJsonObject> <QJsonValue> <QObject> <QSettings> <QString> <QStringList> <QTimer>)
# A target with fewer C++ sources than this pays more for building its precompiled header than it saves.
set(PARV_PRECOMPILE_MIN_SOURCES 4)

# Whether TARGET compiles with LIBRARY's headers: it links LIBRARY, or a library whose interface carries it.
function(parv_sees_headers_of target library result)
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen)
  set(found FALSE)
  while(queue AND NOT found)
    list(POP_FRONT queue current)
    # A private link of a static library ($<LINK_ONLY:name>) brings no headers.
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    if(current STREQUAL library)
      set(found TRUE)
      break()
    endif()
    list(APPEND seen ${current})
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND queue ${interface})
    endif()
  endwhile()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# Every target of DIR and the folders below it.
function(parv_targets_below dir result)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    parv_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${result} ${targets} PARENT_SCOPE)
endfunction()

function(parv_precompile_common_headers)
  parv_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(kind ${target} TYPE)
    if(NOT kind MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
    list(LENGTH sources count)
    if(count LESS PARV_PRECOMPILE_MIN_SOURCES)
      continue()
    endif()
    set(headers ${PARV_PRECOMPILE_STD})
    parv_sees_headers_of(${target} Qt6::Core uses_qt)
    if(uses_qt)
      list(APPEND headers ${PARV_PRECOMPILE_QT})
    endif()
    parv_sees_headers_of(${target} GTest::gtest uses_gtest)
    if(uses_gtest)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    # Targets that would build the same header with the same flags share one: the engine's test programs
    # differ only in their own headers. The flags that reach Qt's and GoogleTest's headers are the target's
    # own definitions and options and the Qt and GoogleTest targets it links directly.
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(links ${target} LINK_LIBRARIES)
    list(FILTER links INCLUDE REGEX "^(Qt6|GTest)::")
    get_target_property(folder ${target} SOURCE_DIR)
    string(SHA1 key "${kind}|${folder}|${headers}|${definitions}|${options}|${links}")
    if(DEFINED parv_pch_${key})
      target_precompile_headers(${target} REUSE_FROM ${parv_pch_${key}})
      continue()
    endif()
    set(parv_pch_${key} ${target})
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
endfunction()

if(PARV_PRECOMPILE)
  if(CCACHE_PROGRAM)
    # ccache reuses objects built with precompiled headers only when told these differences do not matter.
    set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Precompiled headers without a timestamp, so that ccache can reuse what was built from them.
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
  # Once every area has added its targets.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL parv_precompile_common_headers)
endif()
