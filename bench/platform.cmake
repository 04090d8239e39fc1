# Process layer: spawn-and-wait through zefo_platform against posix_spawn + waitpid.
zefo_add_bench(NAME platform_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platform_bench.cpp LIBS zefo_platform)
