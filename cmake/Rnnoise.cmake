# rnnoise as a static library, from the sources scripts/fetch-rnnoise keeps in a cache outside the tree.
# Configuring fetches them when the cache is missing or no longer checks; a failure stops the configuration.
set(PARV_RNNOISE_FETCH ${CMAKE_CURRENT_LIST_DIR}/../scripts/fetch-rnnoise)
execute_process(COMMAND ${PARV_RNNOISE_FETCH}
  OUTPUT_VARIABLE PARV_RNNOISE_SOURCES OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_VARIABLE rnnoise_error ERROR_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rnnoise_result)
if(NOT rnnoise_result EQUAL 0 OR NOT EXISTS "${PARV_RNNOISE_SOURCES}/src/denoise.c")
  message(FATAL_ERROR "rnnoise sources are not available: ${rnnoise_error}\n"
    "They come from Debian's obs-studio source package; run scripts/install-deps (network access to the "
    "Debian archive is needed once), then configure again.")
endif()
message(STATUS "rnnoise sources: ${PARV_RNNOISE_SOURCES}")

# denoise.c is compiled only through RnnoiseState.c, which needs its state layout.
set(rnnoise_src ${PARV_RNNOISE_SOURCES}/src)
add_library(parv_rnnoise STATIC
  ${rnnoise_src}/celt_lpc.c ${rnnoise_src}/kiss_fft.c ${rnnoise_src}/pitch.c ${rnnoise_src}/rnn.c
  ${rnnoise_src}/rnn_data.c ${CMAKE_SOURCE_DIR}/apps/engine/effects/RnnoiseState.c)
target_include_directories(parv_rnnoise PRIVATE ${rnnoise_src})
target_include_directories(parv_rnnoise SYSTEM PUBLIC ${PARV_RNNOISE_SOURCES}/include)
target_compile_definitions(parv_rnnoise PRIVATE COMPILE_OPUS PARV_RNNOISE_SOURCE="${rnnoise_src}/denoise.c")
set_target_properties(parv_rnnoise PROPERTIES C_VISIBILITY_PRESET hidden C_STANDARD 11)
target_compile_options(parv_rnnoise PRIVATE -w)
# The pitch and LPC analysis take their per-frame scratch from the heap; moved onto the stack, the model run
# allocates nothing (the arithmetic is unchanged).
set_source_files_properties(${rnnoise_src}/pitch.c ${rnnoise_src}/celt_lpc.c PROPERTIES
  COMPILE_OPTIONS "-include;${CMAKE_CURRENT_LIST_DIR}/rnnoise/StackScratch.h")
target_link_libraries(parv_rnnoise PUBLIC m)
