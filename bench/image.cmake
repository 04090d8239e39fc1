# The event loop while a page decodes large images and asks for their
# pixels, through the image facility against the same work on the loop.
# Needs a display: run it under tests/run-gui.
zefo_add_bench(NAME image_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_bench.cpp
  LIBS zefo_desktop)
