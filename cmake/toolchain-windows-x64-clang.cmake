# Cross-compiling for Windows x86-64: clang and lld in MinGW mode against
# Debian's mingw-w64 runtime, with Wine to run what is built.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(OMBRIX_TARGET_TRIPLE x86_64-w64-mingw32)
set(OMBRIX_MINGW_SYSROOT /usr/${OMBRIX_TARGET_TRIPLE})

include(${CMAKE_CURRENT_LIST_DIR}/llvm.cmake)

# The compilers, linker and tools of the project's LLVM release. Compilers
# the user names with -DCMAKE_<LANG>_COMPILER are kept.
ombrix_default_compiler(C clang clang)
ombrix_default_compiler(CXX clang++ clang)
ombrix_default_compiler(RC llvm-windres llvm)
ombrix_llvm_program(OMBRIX_LLD ld.lld lld)
ombrix_llvm_program(OMBRIX_OBJCOPY llvm-objcopy llvm)
ombrix_llvm_program(OMBRIX_PDBUTIL llvm-pdbutil llvm)
# The linters of the same release, for make lint.
ombrix_llvm_program(OMBRIX_CLANG_FORMAT clang-format clang-format)
ombrix_llvm_program(OMBRIX_CLANG_TIDY clang-tidy clang-tidy)
ombrix_llvm_program(OMBRIX_RUN_CLANG_TIDY run-clang-tidy clang-tidy)
find_program(OMBRIX_MINGW_GCC ${OMBRIX_TARGET_TRIPLE}-gcc)
if(NOT OMBRIX_MINGW_GCC)
  message(FATAL_ERROR "${OMBRIX_TARGET_TRIPLE}-gcc not found; install the "
                      "Debian package g++-mingw-w64-x86-64-win32")
endif()
find_program(OMBRIX_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(OMBRIX_WINESERVER wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT OMBRIX_WINE64 OR NOT OMBRIX_WINESERVER)
  message(FATAL_ERROR "Wine not found in /usr/lib/wine; install the Debian package wine64")
endif()

# libgcc and libstdc++ for this target; its folder name carries the GCC
# version, so ask the compiler rather than writing it in.
execute_process(
  COMMAND ${OMBRIX_MINGW_GCC} -print-libgcc-file-name
  OUTPUT_VARIABLE OMBRIX_LIBGCC_FILE OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(OMBRIX_GCC_LIB_DIR "${OMBRIX_LIBGCC_FILE}" DIRECTORY)

set(CMAKE_C_COMPILER_TARGET ${OMBRIX_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${OMBRIX_TARGET_TRIPLE})
set(CMAKE_RC_FLAGS_INIT "--target=${OMBRIX_TARGET_TRIPLE}")
# Without a sysroot clang would read the build machine's /usr/include.
set(CMAKE_SYSROOT ${OMBRIX_MINGW_SYSROOT})

# libstdc++'s headers live beside GCC's libraries, not in the sysroot.
set(OMBRIX_STDLIBXX_INCLUDE_DIRS
  ${OMBRIX_GCC_LIB_DIR}/include/c++
  ${OMBRIX_GCC_LIB_DIR}/include/c++/${OMBRIX_TARGET_TRIPLE})
list(TRANSFORM OMBRIX_STDLIBXX_INCLUDE_DIRS PREPEND "-stdlib++-isystem "
     OUTPUT_VARIABLE OMBRIX_STDLIBXX_FLAGS)
list(JOIN OMBRIX_STDLIBXX_FLAGS " " CMAKE_CXX_FLAGS_INIT)
set(CMAKE_EXE_LINKER_FLAGS_INIT "--ld-path=${OMBRIX_LLD} -L${OMBRIX_GCC_LIB_DIR}")
# The compiler driver adds LIBRARY_PATH to the link, and the PDB records
# the link line: keep the environment out of both.
set(CMAKE_C_LINKER_LAUNCHER env -u LIBRARY_PATH)
set(CMAKE_CXX_LINKER_LAUNCHER env -u LIBRARY_PATH)

set(CMAKE_FIND_ROOT_PATH ${OMBRIX_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The built programs run under Wine, in a prefix of the build's own, through
# a wrapper that cmake/wine.cmake writes.
set(OMBRIX_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(OMBRIX_WINE ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OMBRIX_WINE})
