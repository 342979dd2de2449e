# Compile flags of the library. Every library unit rounds exactly as written:
# no contraction of a*b+c into a fused multiply-add, no fast-math.
function(qel_library_flags target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE QEL_NATIVE_BUILD)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math
    -fvisibility=hidden -fvisibility-inlines-hidden -Wall -Wextra)
endfunction()

# Kernel units: one namespace and one set of target flags per level. The
# baseline is plain x86-64 (SSE2, SSE3 allowed), with no AVX.
function(qel_isa_flags target isa)
  if(isa STREQUAL "avx512")
    target_compile_definitions(${target} PRIVATE QEL_ISA_NS=avx512 QEL_ISA_LEVEL=0)
    # GCC 12 warns about the deliberately undefined registers of its own
    # AVX-512 intrinsic headers.
    target_compile_options(${target} PRIVATE -mavx512f -mavx512bw -mavx2 -mfma -mf16c
      -Wno-uninitialized -Wno-maybe-uninitialized)
  elseif(isa STREQUAL "avx2")
    target_compile_definitions(${target} PRIVATE QEL_ISA_NS=avx2 QEL_ISA_LEVEL=1)
    target_compile_options(${target} PRIVATE -mavx2 -mfma -mf16c)
  else()
    target_compile_definitions(${target} PRIVATE QEL_ISA_NS=portable QEL_ISA_LEVEL=3)
    target_compile_options(${target} PRIVATE -msse3)
  endif()
endfunction()

function(qel_shared_library_flags target)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
    target_link_libraries(${target} PRIVATE synchronization)
  else()
    # nodelete: the workers outlive every call, so dlclose must not unmap
    # their code (Windows pins the DLL when the first worker starts).
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map -Wl,-z,nodelete)
    set_target_properties(${target} PROPERTIES LINK_DEPENDS
      ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  endif()
endfunction()
