# BLAKE3's reference C implementation, compiled into the module from the sources Debian ships,
# with the x86-64 SIMD kernels in their assembly form and runtime dispatch between them.
set(BLAKE3_DIR "/usr/share/cargo/registry/blake3-1.3.1/c" CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS "${BLAKE3_DIR}/blake3.c")
  file(GLOB _blake3_candidates "/usr/share/cargo/registry/blake3-*/c/blake3.c")
  list(GET _blake3_candidates 0 _blake3_first)
  get_filename_component(_blake3_dir "${_blake3_first}" DIRECTORY)
  set(BLAKE3_DIR "${_blake3_dir}" CACHE PATH "BLAKE3 C sources" FORCE)
endif()
add_library(tovik_blake3 STATIC
  ${BLAKE3_DIR}/blake3.c
  ${BLAKE3_DIR}/blake3_dispatch.c
  ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(tovik_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
target_compile_options(tovik_blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-w>)
