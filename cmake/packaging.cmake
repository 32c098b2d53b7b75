# Installing korva and packaging it as a .deb: the binary, shell completions and manual pages that the
# built binary writes about itself, and the systemd units where the tree has them.
include(GNUInstallDirs)

# Installing (and cpack, which installs through the same step) takes the build as it is: scripts/package
# builds first, and the package test must not start a build of everything.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS korva RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Completion scripts, written by the binary at build time.
set(KORVA_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completions)
set(KORVA_COMPLETION_FILES)
foreach(shell bash zsh fish)
  set(script ${KORVA_COMPLETION_DIR}/korva.${shell})
  add_custom_command(OUTPUT ${script}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVA_COMPLETION_DIR}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:korva> "-DARGS=completion ${shell}" -DOUTPUT=${script}
            -P ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
    DEPENDS korva ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
    COMMENT "Writing the ${shell} completion script"
    VERBATIM)
  list(APPEND KORVA_COMPLETION_FILES ${script})
endforeach()

# Manual pages, one per command family plus korva.1, from the same tree and help text as --help.
set(KORVA_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(KORVA_MAN_STAMP ${CMAKE_BINARY_DIR}/man.stamp)
add_custom_command(OUTPUT ${KORVA_MAN_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KORVA_MAN_DIR}
  COMMAND $<TARGET_FILE:korva> __man ${KORVA_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${KORVA_MAN_STAMP}
  DEPENDS korva
  COMMENT "Writing the manual pages"
  VERBATIM)
add_custom_target(korva_docs ALL DEPENDS ${KORVA_COMPLETION_FILES} ${KORVA_MAN_STAMP})

install(FILES ${KORVA_COMPLETION_DIR}/korva.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME korva)
install(FILES ${KORVA_COMPLETION_DIR}/korva.zsh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions RENAME _korva)
install(FILES ${KORVA_COMPLETION_DIR}/korva.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(DIRECTORY ${KORVA_MAN_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1")

# systemd units, where the tree has them.
file(GLOB KORVA_SYSTEMD_UNITS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/deploy/systemd/*.service)
if(KORVA_SYSTEMD_UNITS)
  install(FILES ${KORVA_SYSTEMD_UNITS} DESTINATION lib/systemd/system)
endif()

# The monitoring files: Prometheus alert rules and the Grafana dashboard.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/prometheus/korva-alerts.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/korva/prometheus)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/grafana/korva-dashboard.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/korva/grafana)

# The .deb: its dependencies come from dpkg-shlibdeps on the installed binary.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korva)
set(CPACK_PACKAGE_VERSION ${KORVA_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "korva maintainers <korva@${KORVA_EMAIL_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZEFA korva monorepo toolkit")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at run time (dlopen), so dpkg-shlibdeps cannot see it, nor the OpenSSL it brings for
# the client's HTTPS.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.80.0), libssl3")
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package test builds the .deb from this build with cpack and needs the generated files in place.
if(TARGET korva_e2e_tests)
  target_compile_definitions(korva_e2e_tests PRIVATE KORVA_CPACK="${CMAKE_CPACK_COMMAND}")
  add_dependencies(korva_e2e_tests korva_docs)
endif()
