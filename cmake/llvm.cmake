# The LLVM release every build uses, named here and nowhere else: the
# Windows toolchain file and the native one include this file, and
# scripts/ensure-deps.sh runs it (cmake -P cmake/llvm.cmake) for the
# Debian packages to install. Moving to another release is this one line.
set(OMBRIX_LLVM_VERSION 19)

# Debian's packages of that release that the project needs.
set(OMBRIX_LLVM_PACKAGES
  clang-${OMBRIX_LLVM_VERSION}              # compilers
  lld-${OMBRIX_LLVM_VERSION}                # linker
  llvm-${OMBRIX_LLVM_VERSION}               # windres, objcopy, pdbutil
  libclang-rt-${OMBRIX_LLVM_VERSION}-dev    # the native build's sanitizers
  clang-format-${OMBRIX_LLVM_VERSION}       # make lint
  clang-tidy-${OMBRIX_LLVM_VERSION}         # make lint, run-clang-tidy too
  lldb-${OMBRIX_LLVM_VERSION})              # the README's debugger recipe

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # Run as a script: print the packages on standard output, which
  # message() does not write to.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${OMBRIX_LLVM_PACKAGES})
  return()
endif()

# ombrix_llvm_program(<variable> <tool> <package>): the path of <tool> of
# that release (Debian names it <tool>-<version>, from the package
# <package>-<version>); stops the configuration when it is missing.
function(ombrix_llvm_program variable tool package)
  set(name ${tool}-${OMBRIX_LLVM_VERSION})
  find_program(${variable} NAMES ${name})
  if(NOT ${variable})
    message(FATAL_ERROR "${name} not found; install the Debian package "
                        "${package}-${OMBRIX_LLVM_VERSION}")
  endif()
endfunction()

# ombrix_default_compiler(<language> <tool> <package>): that release's
# <tool> as the compiler for <language>, unless the user named one with
# -DCMAKE_<language>_COMPILER, which is then kept.
function(ombrix_default_compiler language tool package)
  if(NOT CMAKE_${language}_COMPILER)
    ombrix_llvm_program(OMBRIX_${language}_COMPILER ${tool} ${package})
    set(CMAKE_${language}_COMPILER ${OMBRIX_${language}_COMPILER}
        PARENT_SCOPE)
  endif()
endfunction()
