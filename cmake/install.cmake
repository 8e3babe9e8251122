# What `cmake --install build --prefix DIR` puts in place: both executables, and what the
# build derives from the command line's help (the man page and the shell completions).
include(GNUInstallDirs)

find_program(HELP2MAN_PROGRAM help2man)
if(NOT HELP2MAN_PROGRAM)
  message(WARNING "help2man not found (scripts/setup.sh installs it): the man page is neither built nor installed")
endif()

set(TARNWICK_DOCS_DIR ${CMAKE_BINARY_DIR}/share)
set(TARNWICK_DOCS ${TARNWICK_DOCS_DIR}/completion.bash ${TARNWICK_DOCS_DIR}/completion.zsh
    ${TARNWICK_DOCS_DIR}/completion.fish)
if(HELP2MAN_PROGRAM)
  list(APPEND TARNWICK_DOCS ${TARNWICK_DOCS_DIR}/tarnwick.1)
endif()
add_custom_command(
  OUTPUT ${TARNWICK_DOCS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TARNWICK_DOCS_DIR}
  # In the sanitizer builds the leak check belongs to the tests, not to writing the docs.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          ${CMAKE_COMMAND} -DTARNWICK=$<TARGET_FILE:tarnwick> -DOUT=${TARNWICK_DOCS_DIR}
          -DHELP2MAN=${HELP2MAN_PROGRAM} -P ${CMAKE_SOURCE_DIR}/cmake/generate_docs.cmake
  DEPENDS tarnwick ${CMAKE_SOURCE_DIR}/cmake/generate_docs.cmake
  COMMENT "Writing the man page and shell completions from tarnwick's help"
  VERBATIM)
add_custom_target(tarnwick_docs ALL DEPENDS ${TARNWICK_DOCS})

install(TARGETS tarnwick tarnwick_engine RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(HELP2MAN_PROGRAM)
  install(FILES ${TARNWICK_DOCS_DIR}/tarnwick.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${TARNWICK_DOCS_DIR}/completion.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tarnwick)
install(FILES ${TARNWICK_DOCS_DIR}/completion.zsh DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
        RENAME _tarnwick)
install(FILES ${TARNWICK_DOCS_DIR}/completion.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        RENAME tarnwick.fish)
