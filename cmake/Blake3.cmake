# BLAKE3: the reference C implementation that Debian ships inside librust-blake3-dev,
# compiled here with its x86-64 SIMD kernels (SSE2, SSE4.1, AVX2, AVX-512 as assembly)
# and the library's own run-time dispatch between them.

file(GLOB MORVANE_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT MORVANE_BLAKE3_DIRS)
list(POP_BACK MORVANE_BLAKE3_DIRS MORVANE_BLAKE3_DIR)
if(NOT MORVANE_BLAKE3_DIR OR NOT EXISTS ${MORVANE_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()

enable_language(ASM)
add_library(morvane_blake3 STATIC
  ${MORVANE_BLAKE3_DIR}/blake3.c
  ${MORVANE_BLAKE3_DIR}/blake3_dispatch.c
  ${MORVANE_BLAKE3_DIR}/blake3_portable.c
  ${MORVANE_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${MORVANE_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${MORVANE_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${MORVANE_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(morvane_blake3 SYSTEM PUBLIC $<BUILD_INTERFACE:${MORVANE_BLAKE3_DIR}>)
# native_common/blake3.hpp includes blake3.h, so it goes with the installed record schema.
set_target_properties(morvane_blake3 PROPERTIES PUBLIC_HEADER ${MORVANE_BLAKE3_DIR}/blake3.h)
# The hash is hot and small: keep it optimised even in the sanitizer build.
target_compile_options(morvane_blake3 PRIVATE -O3 -fno-sanitize=all -w)
set_target_properties(morvane_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
