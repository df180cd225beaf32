# mimalloc is the process-wide allocator of every program we build. Linked as a shared library it
# replaces malloc for the whole process, including the C libraries we call. Sanitizer builds keep
# their own allocator.
find_package(mimalloc 2 REQUIRED)

function(quorvel_use_allocator target)
  if(QUORVEL_TSAN)
    return()
  endif()
  # No symbol of mimalloc is named in our code, so keep the linker from dropping it.
  target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed mimalloc -Wl,--pop-state)
endfunction()
