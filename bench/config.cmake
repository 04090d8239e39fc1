# Embedded interface files: get and serving against plain Brotli decoding,
# and the perfect-hash lookup.
zefo_add_bench(NAME config_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_bench.cpp LIBS zefo_config)
