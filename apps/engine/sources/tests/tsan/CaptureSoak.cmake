# The captured source's soak in the small ThreadSanitizer build (included by apps/engine/audio/tests/tsan): the
# capture sources and their session over the device layer that build already compiles.
set(capture ${top}/apps/engine/sources)
file(GLOB capture_sources ${capture}/ExternalMusic*.cpp ${capture}/Capture*.cpp ${capture}/Tap*.cpp
  ${capture}/LoopbackCapture.cpp ${capture}/ScopeEvaluation.cpp ${capture}/ProcessTable*.cpp
  ${capture}/ApplicationIdentity.cpp ${capture}/EndpointRoles.cpp)
file(GLOB capture_platform ${top}/platform/proc/*.cpp ${top}/platform/system/*.cpp)
add_executable(capture_soak ${capture}/tests/tsan/CaptureSoak.cpp ${capture_sources} ${capture_platform}
  ${audio}/CaptureDeviceHal.cpp ${top}/apps/engine/base/EndpointIds.cpp ${top}/apps/engine/base/DiscoveryMode.cpp)
target_link_libraries(capture_soak PRIVATE tsan_device_layer ${CMAKE_DL_LIBS})
set_target_properties(capture_soak PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(capture_soak ParvAudio)
