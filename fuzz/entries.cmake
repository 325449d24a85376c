# The fuzz entries as one library, shared by the libFuzzer programs (fuzz/) and the replay test
# (tests/fuzz_regress); whichever of the two folders comes first defines it.
function(varnel_add_fuzz_entries)
  if(TARGET varnel_fuzz_entries)
    return()
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/fuzz/entries)
  add_library(varnel_fuzz_entries STATIC
    ${dir}/assembly_entry.cpp
    ${dir}/check.cpp
    ${dir}/hex_entry.cpp
    ${dir}/lcmd_entry.cpp
    ${dir}/receive_entry.cpp
  )
  target_include_directories(varnel_fuzz_entries PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(varnel_fuzz_entries PUBLIC varnel_protocol varnel_images varnel_usb
    varnel_engine)
  set_target_properties(varnel_fuzz_entries PROPERTIES AUTOMOC OFF)
  varnel_warnings(varnel_fuzz_entries)
endfunction()
