# Embedded interface files: get and serving against plain Brotli decoding,
# and the perfect-hash lookup. Serving a page includes the desktop layer's
# pass over the page's policy (zefo_desktop; no window is made).
zefo_add_bench(NAME config_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_bench.cpp LIBS zefo_config zefo_desktop)
