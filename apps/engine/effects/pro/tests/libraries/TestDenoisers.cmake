# Stand-in outside denoiser libraries for the denoise worker's tests, one behaviour each, loaded by the
# tests through the real loading path. Their paths reach the tests as PARV_TEST_DENOISER_<NAME>.
function(parv_test_denoiser name)
  set(target parv_test_denoiser_${name})
  add_library(${target} MODULE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TestDenoiser.c)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  string(TOUPPER ${name} upper)
  add_dependencies(engine_pro_effects_tests ${target})
  target_compile_definitions(engine_pro_effects_tests PRIVATE PARV_TEST_DENOISER_${upper}="$<TARGET_FILE:${target}>")
endfunction()

parv_test_denoiser(identity)
parv_test_denoiser(frame512 FRAME_LENGTH=512)
parv_test_denoiser(abi2 ABI_VERSION=2)
parv_test_denoiser(nofree WITHOUT_FREE)
parv_test_denoiser(nomodel CREATE_FAILS)
parv_test_denoiser(failing PROCESS_FAILS)
parv_test_denoiser(nan OUTPUT_NAN)
parv_test_denoiser(slow PROCESS_SLEEPS_US=50000)
# One that the loader can never unload, so its name stays known after release.
parv_test_denoiser(resident PROCESS_FAILS)
target_link_options(parv_test_denoiser_resident PRIVATE -Wl,-z,nodelete)
