# The captured source's soak in the small ThreadSanitizer build (included by apps/engine/audio/tests/tsan): the
# capture sources, their session over the device layer's HAL calls, and the platform that build already takes.
set(capture ${top}/apps/engine/sources)
file(GLOB capture_sources ${capture}/ExternalMusic*.cpp ${capture}/Capture*.cpp ${capture}/Tap*.cpp
  ${capture}/LoopbackCapture.cpp ${capture}/ScopeEvaluation.cpp ${capture}/ProcessTable.cpp
  ${capture}/ApplicationIdentity.cpp ${capture}/EndpointRoles.cpp)
file(GLOB capture_platform ${top}/platform/thread/*.cpp ${top}/platform/proc/*.cpp ${top}/platform/system/*.cpp)
add_executable(capture_soak ${capture}/tests/tsan/CaptureSoak.cpp ${capture_sources} ${capture_platform}
  ${platform_sources} ${audio}/CaptureDeviceHal.cpp ${audio}/CallbackTiming.cpp ${audio}/NativeResourceSafety.cpp
  ${audio}/CoreAudioEndpoint.cpp ${audio}/CoreAudioProducerSide.cpp ${audio}/CoreAudioIoCallback.cpp
  ${audio}/CoreAudioIoQueue.cpp ${audio}/CoreAudioHalCookies.cpp ${audio}/CoreAudioHalIoProc.cpp
  ${audio}/CoreAudioHalOpen.cpp ${audio}/CoreAudioHalLifetime.cpp ${audio}/CoreAudioHalProducer.cpp
  ${audio}/MonitorVolume.cpp ${audio}/RunSafety.cpp ${top}/apps/engine/base/LiveDevice.cpp
  ${top}/apps/engine/base/EndpointIds.cpp ${top}/apps/engine/base/DiscoveryMode.cpp)
target_include_directories(capture_soak PRIVATE ${top}/platform ${top}/apps/engine ${top}/shared/include)
target_compile_options(capture_soak PRIVATE -fsanitize=thread -O1 -g)
target_link_options(capture_soak PRIVATE -fsanitize=thread)
target_link_libraries(capture_soak PRIVATE Qt6::Core PkgConfig::SNDFILE Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(capture_soak PROPERTIES ENABLE_EXPORTS ON)
target_compile_definitions(capture_soak PRIVATE PARV_AUDIO_DRIVER_BUNDLE="${bundle}")
