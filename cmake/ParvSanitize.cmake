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
  add_link_options(-fsanitize=address,undefined)
endif()
