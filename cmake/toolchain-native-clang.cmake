# The native build of the portable logic and its tests, with the compilers
# of the project's LLVM release (cmake/llvm.cmake). Compilers the user
# names with -DCMAKE_<LANG>_COMPILER are kept.
include(${CMAKE_CURRENT_LIST_DIR}/llvm.cmake)
ombrix_default_compiler(C clang clang)
ombrix_default_compiler(CXX clang++ clang)
