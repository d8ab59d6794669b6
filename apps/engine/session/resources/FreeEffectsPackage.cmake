# The free effects package next to the engine: its manifest and the sound clips that the project
# synthesises at build time (their digests are written in the manifest).
set(parv_free_package ${CMAKE_BINARY_DIR}/modules/effects/free)
add_executable(parv_make_free_clips ${CMAKE_CURRENT_LIST_DIR}/tools/MakeFreeClips.cpp)
target_link_libraries(parv_make_free_clips PRIVATE parv_engine_core)
set(parv_free_clips)
foreach(i RANGE 0 15)
  if(i LESS 10)
    set(i "0${i}")
  endif()
  list(APPEND parv_free_clips ${parv_free_package}/sfx/sfx-${i}.wav)
endforeach()
add_custom_command(OUTPUT ${parv_free_clips}
  COMMAND parv_make_free_clips ${parv_free_package}
  DEPENDS parv_make_free_clips
  COMMENT "Synthesising the free effects package's sound clips")
add_custom_target(parv_free_effects_package ALL DEPENDS ${parv_free_clips})
configure_file(${CMAKE_CURRENT_LIST_DIR}/free/manifest.json ${parv_free_package}/manifest.json COPYONLY)
# The engine ships with its package.
add_dependencies(ParvEngine parv_free_effects_package)
