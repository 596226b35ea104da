# QUORVELIN_SANITIZE instruments every target built after this point:
#   address  AddressSanitizer with UndefinedBehaviorSanitizer (first report aborts)
#   thread   ThreadSanitizer
# An extension built this way needs the same runtime preloaded into an
# uninstrumented interpreter (see `make asan-test` and `make tsan-test`).
set(QUORVELIN_SANITIZE "" CACHE STRING "Sanitizer to build with: address, thread, or empty for none")
set_property(CACHE QUORVELIN_SANITIZE PROPERTY STRINGS "" address thread)

if(QUORVELIN_SANITIZE STREQUAL "")
  return()
elseif(QUORVELIN_SANITIZE STREQUAL "address")
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(QUORVELIN_SANITIZE STREQUAL "thread")
  set(sanitize_flags -fsanitize=thread)
else()
  message(FATAL_ERROR "QUORVELIN_SANITIZE must be address, thread or empty, not '${QUORVELIN_SANITIZE}'")
endif()

# -O1 comes after the build type's -O2 and wins: faster than -O0, with stacks
# still close to the source; frame pointers keep the reports' stacks whole.
add_compile_options(${sanitize_flags} -fno-omit-frame-pointer -O1 -g)
add_link_options(${sanitize_flags})
