# BLAKE3 from the official C sources that Debian ships with its Rust crate; each SIMD variant is
# compiled with its own instruction-set flags and chosen at run time by the library's dispatcher.
set(KV_BLAKE3_DIR /usr/share/cargo/registry/blake3-1.3.1/c CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS ${KV_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 sources not found in ${KV_BLAKE3_DIR} (Debian: librust-blake3-dev)")
endif()
add_library(kv_blake3 STATIC
  ${KV_BLAKE3_DIR}/blake3.c ${KV_BLAKE3_DIR}/blake3_dispatch.c ${KV_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  target_sources(kv_blake3 PRIVATE ${KV_BLAKE3_DIR}/blake3_sse2.c ${KV_BLAKE3_DIR}/blake3_sse41.c
    ${KV_BLAKE3_DIR}/blake3_avx2.c ${KV_BLAKE3_DIR}/blake3_avx512.c)
  set_source_files_properties(${KV_BLAKE3_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS -msse2)
  set_source_files_properties(${KV_BLAKE3_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS -msse4.1)
  set_source_files_properties(${KV_BLAKE3_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS -mavx2)
  set_source_files_properties(${KV_BLAKE3_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS
    "-mavx512f;-mavx512vl")
else()
  target_compile_definitions(kv_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2
    BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()
# Foreign code: its warnings are not ours to fix.
target_compile_options(kv_blake3 PRIVATE -w)
# The sanitizers check our code, not Debian's: in that build the hash is compiled as a release
# build would compile it, so that hashing large fixtures costs what it costs a user.
if(KV_SANITIZE)
  target_compile_options(kv_blake3 PRIVATE -O2 -fno-sanitize=all)
endif()
set_target_properties(kv_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(kv_blake3 SYSTEM PUBLIC ${KV_BLAKE3_DIR})
