# The per-user installer Korvantel-setup.run: a self-extracting archive of the program (CPack
# STGZ) behind our own header script, made by the target kv_setup.
if(TARGET korvantel)
  install(TARGETS korvantel RUNTIME DESTINATION .)
  set(CPACK_GENERATOR STGZ)
  set(CPACK_PACKAGE_NAME Korvantel)
  set(CPACK_PACKAGE_VENDOR Korvantel)
  set(CPACK_PACKAGE_FILE_NAME Korvantel-setup)
  set(CPACK_STGZ_HEADER_FILE ${CMAKE_SOURCE_DIR}/packaging/setup_header.sh)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/setup)
  include(CPack)
  set(KV_SETUP_RUN ${CMAKE_BINARY_DIR}/setup/Korvantel-setup.run)
  add_custom_command(
    OUTPUT ${KV_SETUP_RUN}
    COMMAND ${CMAKE_CPACK_COMMAND} -G STGZ --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
    COMMAND ${CMAKE_COMMAND} -E rename ${CMAKE_BINARY_DIR}/setup/Korvantel-setup.sh ${KV_SETUP_RUN}
    DEPENDS korvantel ${CMAKE_SOURCE_DIR}/packaging/setup_header.sh
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Packing Korvantel-setup.run"
    VERBATIM)
  add_custom_target(kv_setup DEPENDS ${KV_SETUP_RUN})
endif()
