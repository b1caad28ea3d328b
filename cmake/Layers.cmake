# The server's layers: db, http_core, http_io, handlers, each a library of its own.
#
# Every #include of a server header names its directory ("db/tasks.hpp") and all of them live
# under src/, so one include directory src/ would let any layer reach any other. Instead, each
# layer gets include directories in the build tree holding links to the headers it names:
# `public` for the headers of its interface, `private` for those only its own sources (and its
# tests, through <layer>_internals) may include. A header of a layer that is not linked, or
# one a layer keeps private, is then not found and the build stops at that #include.
#
# The compiler still looks next to the including file first; sources under src/<dir>/ find
# nothing there (their includes name a directory), but one at the top of src/ would see the whole
# tree, so src/CMakeLists.txt refuses any source there.
#
#   quorix_layer(<target> [PUBLIC_HEADERS <header>...] [PRIVATE_HEADERS <header>...]
#                [NO_BOOST])
#
# Headers are paths relative to src/ as the #include lines write them. NO_BOOST makes any Boost
# header an error in the layer's own sources (Boost's headers sit in the system include
# directory, so leaving Boost::headers unlinked does not keep them out).
set(QUORIX_LAYERS_DIR ${PROJECT_BINARY_DIR}/layers)

function(quorix_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_BOOST" "" "PUBLIC_HEADERS;PRIVATE_HEADERS")
  add_library(${target}_internals INTERFACE)
  target_link_libraries(${target}_internals INTERFACE ${target})
  foreach(scope public private)
    string(TOUPPER ${scope} upper)
    set(dir ${QUORIX_LAYERS_DIR}/${target}/${scope})
    # Links of headers dropped from the list must not linger.
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir})
    foreach(header IN LISTS arg_${upper}_HEADERS)
      set(source ${PROJECT_SOURCE_DIR}/src/${header})
      if(NOT EXISTS ${source})
        message(FATAL_ERROR "quorix_layer(${target}): no header src/${header}")
      endif()
      get_filename_component(parent ${dir}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${source} ${dir}/${header} SYMBOLIC)
      target_sources(${target} PRIVATE ${source})
    endforeach()
  endforeach()
  target_include_directories(${target}
    PUBLIC ${QUORIX_LAYERS_DIR}/${target}/public
    PRIVATE ${QUORIX_LAYERS_DIR}/${target}/private)
  target_include_directories(${target}_internals INTERFACE ${QUORIX_LAYERS_DIR}/${target}/private)
  target_compile_options(${target} PRIVATE ${QUORIX_WARNINGS})
  if(arg_NO_BOOST)
    target_compile_definitions(${target} PRIVATE
      BOOST_USER_CONFIG="${PROJECT_SOURCE_DIR}/cmake/no_boost.hpp")
  endif()
endfunction()
