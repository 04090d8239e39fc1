# Updater: verification of a 100 MB installer against `minisign -V` on the same file.
zefo_add_bench(NAME updater_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/updater_bench.cpp
               LIBS zefo_updater zefo_updater_test_support)
