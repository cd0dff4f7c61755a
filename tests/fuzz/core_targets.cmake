# Fuzz targets that run the core's own configuration code in an in-process
# core: the configuration reader and the configuration documents. The
# core's sources are built once more with coverage instrumentation, so that
# the fuzzer is guided through them.
add_library(dvr_fuzz_core STATIC ${DVR_CORE_SOURCES})
target_include_directories(dvr_fuzz_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(dvr_fuzz_core PUBLIC DVR_VERSION="${PROJECT_VERSION}")
target_compile_options(dvr_fuzz_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
target_link_libraries(dvr_fuzz_core PUBLIC dvrplugin dvr::deps)

foreach(name config_reader log_level_document)
  add_executable(fuzz_${name} fuzz_${name}.cpp)
  target_compile_options(fuzz_${name} PRIVATE ${DVR_FUZZ_FLAGS})
  target_link_options(fuzz_${name} PRIVATE ${DVR_FUZZ_FLAGS})
  target_link_libraries(fuzz_${name} PRIVATE dvr_fuzz_core)
endforeach()
