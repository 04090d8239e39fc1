# Status polling: get_setup_status (lock, copy, serialise) under ten
# concurrent pollers on the runtime, against a plain copy of the record and
# nlohmann::json's dump of the same record.
find_package(nlohmann_json 3.11 REQUIRED)
zefo_add_bench(NAME services_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/services_bench.cpp
  LIBS zefo_services nlohmann_json::nlohmann_json)
