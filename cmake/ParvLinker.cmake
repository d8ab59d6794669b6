# lld links the test programs two to three times faster than ld.bfd (a cold CI build links about fifty).
# With clang only: gcc's builds keep their usual linker.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(PARV_LLD ld.lld)
  if(PARV_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
