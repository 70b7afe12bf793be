# How the executable image is compiled and linked: the console subsystem,
# the load flags and the debug information Windows tools expect.
# Applied to the product and to the empty program the benchmark compares
# it with, so that the two differ only in their code.

# Where the PDB says the checkout's sources are, whatever folder they were
# built in.
set(OMBRIX_PDB_SOURCE_PATH C:/src)

# How every Windows object of the product is compiled.
function(ombrix_windows_code target)
  set(flags
    # Size over speed: the program runs for a few microseconds.
    -Oz -flto
    -fno-exceptions -fno-rtti
    # CodeView debug information, for a PDB that Windows debuggers read,
    # with each source file's SHA-256 (the driver takes no -gsrc-hash=).
    -g -gcodeview -Xclang -gsrc-hash=sha256
    # Neither the build folder nor the checkout's location may leak into
    # the image or the PDB: sources are named relative to the checkout.
    -ffile-compilation-dir=.
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
  # Not for the resource compiler, which takes flags of its own.
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:C,CXX>:${flags}>")
  target_link_libraries(${target} PRIVATE ombrix_warnings)
endfunction()

# How an executable is linked, and its settings in the image header.
function(ombrix_windows_image target)
  ombrix_windows_code(${target})

  target_link_options(${target} PRIVATE
    -fuse-ld=lld -flto
    # libgcc and libstdc++ linked in: nothing beside the exe is needed.
    -static
    -Wl,--subsystem,console:6.0
    -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wl,--tsaware
    # Reserve and commit, in one argument that -Wl would split at the comma.
    "SHELL:-Xlinker --stack -Xlinker 0x100000,0x1000"
    "SHELL:-Xlinker --heap -Xlinker 0x100000,0x1000"
    # Compatible with CET shadow stacks: nothing here unwinds by hand.
    -Wl,-Xlink=-cetcompat
    # The PDB beside the exe, named by its base name only, and a hash of
    # the image's content for every time stamp: the same sources give the
    # same bytes wherever they are built, and changed ones another stamp.
    -Wl,--pdb=
    -Wl,-Xlink=-Brepro
    -Wl,-Xlink=-pdbaltpath:%_PDB%
    -Wl,-Xlink=-pdbsourcepath:${OMBRIX_PDB_SOURCE_PATH}
    # The linker's map beside the exe (NAME.map): which archive member or
    # object each symbol of the image came from, the record the SBOM and
    # the third-party notices are made from. Named relative to the build
    # folder, where the link runs, since the PDB records the link line.
    "-Wl,-Xlink=-map:$<PATH:RELATIVE_PATH,$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.map,${CMAKE_BINARY_DIR}>"
    # The debug directory belongs in read-only data, as Windows' own
    # linker places it; the unwind tables too. Keeps the image small.
    -Wl,-Xlink=-merge:.buildid=.rdata
    -Wl,-Xlink=-merge:.pdata=.rdata
    # What a release link does anyway; with debug information lld would
    # otherwise keep unreferenced and duplicate code.
    -Wl,--gc-sections -Wl,--icf=all)

  # The mingw-w64 start-up objects carry DWARF; the PDB has the symbols,
  # so the exe keeps none.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${OMBRIX_OBJCOPY} --strip-debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
