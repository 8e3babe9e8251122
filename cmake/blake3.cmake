# The hashing core is the reference C implementation of BLAKE3 with its hand-written
# SIMD assembly. It is compiled from the source tree Debian ships (librust-blake3-dev),
# never vendored into this repository.
set(TARNWICK_BLAKE3_DIR "/usr/share/cargo/registry/blake3-1.3.1/c"
    CACHE PATH "Folder holding blake3.c and its x86-64 assembly")
if(NOT EXISTS "${TARNWICK_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 sources not found in ${TARNWICK_BLAKE3_DIR}: run scripts/setup.sh (installs librust-blake3-dev)")
endif()

enable_language(ASM)
add_library(blake3 STATIC
  ${TARNWICK_BLAKE3_DIR}/blake3.c
  ${TARNWICK_BLAKE3_DIR}/blake3_dispatch.c
  ${TARNWICK_BLAKE3_DIR}/blake3_portable.c
  ${TARNWICK_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${TARNWICK_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${TARNWICK_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${TARNWICK_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${TARNWICK_BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
# Third-party code: keep our warning flags and sanitizers' noise off it.
target_compile_options(blake3 PRIVATE -w)
