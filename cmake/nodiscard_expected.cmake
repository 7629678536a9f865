# The test builds let the compiler judge every dropped std::expected, whatever
# declares the function (a deduced or decltype return, an alias, a lambda, a
# function pointer, std::invoke): they put first on the include path a copy of
# the compiler's own <expected> whose two class templates (the primary one and
# the one for void) are [[nodiscard]]; warn_unused, so that a variable that
# takes a result and is never read is an unused variable like an int; and
# final, so that no type derived from them escapes the mark. The copy is made
# here, at every configure, from the header the compiler itself finds; it is
# never committed.
#   the system's:  template<typename _Tp, typename _Er> class expected { ...
#   the copy's:    template<typename _Tp, typename _Er> class [[nodiscard, gnu::warn_unused]] expected final { ...
function(lorquin_nodiscard_expected)
  set(dir ${PROJECT_BINARY_DIR}/nodiscard)
  file(WRITE ${dir}/probe.cpp "#include <expected>\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -E ${dir}/probe.cpp
                  OUTPUT_VARIABLE preprocessed ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nodiscard expected: ${CMAKE_CXX_COMPILER} cannot include <expected>: ${errors}")
  endif()
  # The first line marker that enters a file named "expected" names it.
  string(REGEX MATCH "\n# 1 \"([^\"]*/expected)\"" found "${preprocessed}")
  set(system_header ${CMAKE_MATCH_1})
  if(NOT found OR NOT EXISTS "${system_header}")
    message(FATAL_ERROR "nodiscard expected: the compiler's <expected> was not found in its preprocessed output")
  endif()
  file(REAL_PATH ${system_header} system_header)
  file(READ ${system_header} text)
  # Each definition (not the forward declaration, which ends in ";") exactly once.
  foreach(head IN ITEMS "class expected" "class expected<_Tp, _Er>")
    string(REGEX MATCHALL "${head}[ \t\n]*{" definitions "${text}")
    list(LENGTH definitions count)
    if(NOT count EQUAL 1)
      message(FATAL_ERROR "nodiscard expected: ${system_header} holds ${count} definitions of '${head}', not one")
    endif()
    string(REPLACE "class expected" "class [[nodiscard, gnu::warn_unused]] expected" marked "${head}")
    string(REGEX REPLACE "${head}([ \t\n]*){" "${marked} final\\1{" text "${text}")
  endforeach()
  file(WRITE ${dir}/expected.new "// Generated from ${system_header} by cmake/nodiscard_expected.cmake.\n${text}")
  # Written only when it changes, so that a configure rebuilds nothing.
  file(MAKE_DIRECTORY ${dir}/include)
  file(COPY_FILE ${dir}/expected.new ${dir}/include/expected ONLY_IF_DIFFERENT)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${system_header})
  # Searched before the system's own directories, by every target; an unused
  # result is an error whatever LORQUIN_WERROR says, as a discarded one is.
  include_directories(BEFORE SYSTEM ${dir}/include)
  add_compile_options(-Werror=unused-variable)
endfunction()
