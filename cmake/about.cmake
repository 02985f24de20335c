# The program's version (the project's) and build date, compiled into the core.
add_custom_target(kv_build_info
  BYPRODUCTS ${KV_GEN}/build_info.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${KV_GEN}/build_info.cpp -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/build_info.cmake
  COMMENT "Stamping the version and build date"
  VERBATIM)
target_sources(kvcore PRIVATE ${KV_GEN}/build_info.cpp)
add_dependencies(kvcore kv_build_info)
