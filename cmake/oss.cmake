# The open-source list of the page's About dialog, made at build time from what the program
# really loads: a probe linked with every library of the program's link interface (no
# --as-needed, so it loads at least what the program does) is read by ldd, its packages by
# dpkg-query, the licences come from scripts/oss-licenses.tsv; the page's production npm
# packages follow. Included by the shell's CMakeLists before the page is built.

# The imported libraries under our own targets, followed through them.
function(kv_outside_libraries out)
  set(todo ${ARGN})
  set(seen)
  set(found)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "^kv" AND TARGET ${t})
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
      get_target_property(own ${t} LINK_LIBRARIES)
      foreach(l IN LISTS libs own)
        if(l AND NOT l MATCHES "-NOTFOUND$")
          list(APPEND todo ${l})
        endif()
      endforeach()
    else()
      list(APPEND found ${t})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

kv_outside_libraries(KV_OUTSIDE_LIBS kvshell)
add_executable(kv_link_probe ${CMAKE_SOURCE_DIR}/cmake/link_probe.cpp)
target_link_libraries(kv_link_probe PRIVATE ${KV_OUTSIDE_LIBS})
target_link_options(kv_link_probe PRIVATE -Wl,--no-as-needed)

# Header-only libraries leave no trace in ldd; their packages are found by one of their files.
set(KV_OSS_FILES)
if(nlohmann_json_DIR AND EXISTS ${nlohmann_json_DIR}/nlohmann_jsonConfig.cmake)
  list(APPEND KV_OSS_FILES --file ${nlohmann_json_DIR}/nlohmann_jsonConfig.cmake)
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The page imports the list from its own folder; the file is not kept in git.
set(KV_OSS_LIST ${CMAKE_SOURCE_DIR}/ui/src/settings/generated/oss.json)
add_custom_command(
  OUTPUT ${KV_OSS_LIST}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/oss_list.py generate
          --probe $<TARGET_FILE:kv_link_probe> --ui ${CMAKE_SOURCE_DIR}/ui --out ${KV_OSS_LIST}
          ${KV_OSS_FILES}
  DEPENDS kv_link_probe ${CMAKE_SOURCE_DIR}/scripts/oss_list.py ${CMAKE_SOURCE_DIR}/scripts/oss-licenses.tsv
          ${CMAKE_SOURCE_DIR}/ui/package.json
  COMMENT "Listing the open-source packages the program is built from"
  VERBATIM)

add_test(NAME oss.list COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/unit/update/oss_list_test.py)
set_tests_properties(oss.list PROPERTIES
  ENVIRONMENT "KV_PROGRAM=$<TARGET_FILE:korvantel>;KV_OSS_LIST=${KV_OSS_LIST};KV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
