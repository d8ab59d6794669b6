# The denoise worker's soak in the small ThreadSanitizer build (included by apps/engine/audio/tests/tsan):
# the worker, its loader and the stand-in identity library, nothing else of the engine.
enable_language(C)
set(pro ${top}/apps/engine/effects/pro)
add_library(tsan_test_denoiser MODULE ${pro}/tests/libraries/TestDenoiser.c)
add_executable(denoise_worker_soak ${pro}/tests/tsan/DenoiseWorkerSoak.cpp ${pro}/DenoiseWorker.cpp
  ${pro}/NativeDenoise.cpp)
add_dependencies(denoise_worker_soak tsan_test_denoiser)
target_include_directories(denoise_worker_soak PRIVATE ${top}/apps/engine ${top}/platform)
target_compile_definitions(denoise_worker_soak PRIVATE PARV_TEST_DENOISER_IDENTITY="$<TARGET_FILE:tsan_test_denoiser>")
target_compile_options(denoise_worker_soak PRIVATE -fsanitize=thread -O1 -g)
target_link_options(denoise_worker_soak PRIVATE -fsanitize=thread)
target_link_libraries(denoise_worker_soak PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
