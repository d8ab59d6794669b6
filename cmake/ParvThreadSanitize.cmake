# The ThreadSanitizer configuration (-DPARV_TSAN=ON, clang): every file it builds is instrumented, so rnnoise,
# the LSP modules and the platform build under it with the engine. scripts/tsan-audio-host builds only the
# audio host's tests in its own folder.
option(PARV_TSAN "ThreadSanitizer on everything built (clang only)" OFF)
if(PARV_TSAN)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PARV_TSAN needs clang")
  endif()
  if(PARV_SANITIZE)
    message(FATAL_ERROR "PARV_TSAN and PARV_SANITIZE cannot share a build")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
