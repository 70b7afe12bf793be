# Running this build's Windows programs under Wine, and testing with them.
# The toolchain file finds Wine; this writes the one wrapper that everything
# runs Windows programs through, and gives the tests their Wine fixture.

find_program(OMBRIX_SCRIPT script REQUIRED)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine.sh.in ${OMBRIX_WINE} @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                   GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# One prefix for every test: made first, and its wineserver waited for
# last, so that no Wine process outlives the tests.
add_test(NAME wine.prefix.setup COMMAND ${OMBRIX_WINE} --init)
set_tests_properties(wine.prefix.setup PROPERTIES
  FIXTURES_SETUP wine TIMEOUT 120)
add_test(NAME wine.prefix.shutdown COMMAND ${OMBRIX_WINE} --server -w)
set_tests_properties(wine.prefix.shutdown PROPERTIES
  FIXTURES_CLEANUP wine TIMEOUT 60)

# wine_test(<name> [CONSOLE] [TIMEOUT <seconds>] COMMAND <command>...)
# A test that starts Windows programs. A Windows program given as the
# command runs under Wine; CONSOLE runs the command on a real console.
function(wine_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CONSOLE" "TIMEOUT" "COMMAND")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(command ${arg_COMMAND})
  if(arg_CONSOLE)
    list(POP_FRONT command program)
    if(TARGET ${program})
      set(program $<TARGET_FILE:${program}>)
    endif()
    set(command ${OMBRIX_WINE} --console ${program} ${command})
  endif()
  add_test(NAME ${name} COMMAND ${command})
  # Wine copes badly with many processes starting at once on one prefix.
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED wine RESOURCE_LOCK wine_prefix TIMEOUT ${arg_TIMEOUT})
endfunction()
