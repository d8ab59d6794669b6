# The sanitizer configuration (-DPARV_SANITIZE=ON, clang): AddressSanitizer and UBSan on everything it
# builds, with coverage for the libFuzzer harnesses in fuzz/. scripts/sanitize builds only the targets it
# checks in its own build folder.
option(PARV_SANITIZE "AddressSanitizer, UBSan and the libFuzzer harnesses (clang only)" OFF)
if(PARV_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PARV_SANITIZE needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    -fsanitize=fuzzer-no-link)
  # Precompiled headers without a timestamp, so that ccache can reuse what was built from them.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  add_link_options(-fsanitize=address,undefined)
  # lld links the large instrumented test programs several times faster than ld.bfd.
  find_program(PARV_LLD ld.lld)
  if(PARV_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Most of a sanitizer compile is parsing the standard library's, Qt's and GoogleTest's headers, the same in
# every file: precompiled once per large target, they cut the cold build (CI's) to about half. Only here:
# the normal build keeps checking that each file includes what it uses.
function(parv_sanitize_precompile)
  set(std <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstring> <functional> <limits> <map>
    <memory> <optional> <string> <thread> <vector>)
  set(qt <QByteArray> <QCoreApplication> <QDir> <QFile> <QFileInfo> <QJsonArray> <QJsonDocument> <QJsonObject>
    <QJsonValue> <QObject> <QSettings> <QString> <QStringList> <QTimer>)
  # Qt users, then the rest; test programs also get GoogleTest.
  set(qt_targets parv_engine_core parv_platform engine_control_tests engine_session_tests engine_runtime_tests
    engine_effects_tests engine_free_effects_tests engine_pro_effects_tests engine_graph_tests)
  set(plain_targets parv_lsp_objects lsp_bridge_tests)
  foreach(target ${qt_targets} ${plain_targets})
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(kind ${target} TYPE)
    if(kind STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    set(headers ${std})
    if(target IN_LIST qt_targets)
      list(APPEND headers ${qt})
    endif()
    if(target MATCHES "_tests$")
      list(APPEND headers <gtest/gtest.h>)
    endif()
    list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
    list(TRANSFORM headers APPEND ">")
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
endfunction()
if(PARV_SANITIZE)
  # Once every area has added its targets.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL parv_sanitize_precompile)
endif()
