# Application shell: time to the main page's first paint against a bare
# WebKitGTK window on the same page, and the shell's idle CPU while the page
# polls the start-up status. Needs a display: run it through tests/run-gui.
if(TARGET zefo_app_core)
  pkg_check_modules(ZEFO_APP_BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  zefo_add_bench(NAME app_bench
    SOURCES app_bench.cpp
    LIBS zefo_app_core zefo_config PkgConfig::ZEFO_APP_BENCH_WEBKIT)
endif()
if(TARGET app_bench AND TARGET zefo_standins)
  # The idle run brings the shell to "ready" against the stand-ins.
  add_dependencies(app_bench zefo_standins)
endif()
