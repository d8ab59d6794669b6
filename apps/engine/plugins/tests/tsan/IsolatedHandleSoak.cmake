# The isolated plug-in handle under ThreadSanitizer, against a worker end played in the process (included by
# the device layer's soak build, apps/engine/audio/tests/tsan).
set(handle ${top}/apps/engine/plugins)
file(GLOB isolated_sources ${handle}/isolated/*.cpp ${handle}/isolated/realtime/*.cpp)
add_executable(isolated_handle_soak ${handle}/tests/tsan/IsolatedHandleSoak.cpp ${handle}/tests/ScriptedWorkerEnd.cpp
  ${handle}/IsolatedPlugin.cpp ${isolated_sources} ${top}/shared/src/plugins/Protocol.cpp
  ${top}/shared/src/plugins/WorkerLaunch.cpp)
target_include_directories(isolated_handle_soak PRIVATE ${top}/apps/engine ${top}/shared/include ${top}/platform)
target_compile_options(isolated_handle_soak PRIVATE -fsanitize=thread -O1 -g)
target_link_options(isolated_handle_soak PRIVATE -fsanitize=thread)
target_link_libraries(isolated_handle_soak PRIVATE Threads::Threads)
