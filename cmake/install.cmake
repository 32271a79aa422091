# What `cmake --install` places. Linux: the programs, the desktop entry, the icon, the man
# pages and, with the relay server, its systemd unit and settings file, each in the component
# of the Debian package that carries it (cmake/packages.cmake). macOS: the application bundle.
include(GNUInstallDirs)

if(APPLE)
  # Wendlo.app/Contents/{Info.plist,MacOS/Wendlo}; the privacy prompts read the usage texts.
  set_target_properties(wendlo PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME Wendlo
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_SOURCE_DIR}/packaging/macos/Info.plist.in
    MACOSX_BUNDLE_GUI_IDENTIFIER com.zarvik.wendlo
    MACOSX_BUNDLE_BUNDLE_NAME Wendlo
    MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})
  install(TARGETS wendlo BUNDLE DESTINATION . COMPONENT desktop)
  install(TARGETS wendlo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
  return()
endif()

# Man pages go compressed, as Debian wants them; -n keeps the archive free of time stamps.
function(wendlo_man_page page section component)
  set(source ${CMAKE_SOURCE_DIR}/packaging/man/${page}.${section})
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.${section}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9n -c ${source} > ${compressed}
    DEPENDS ${source} VERBATIM)
  add_custom_target(man_${page} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# Each package's copyright and change log, in its own documentation folder.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
function(wendlo_package_docs package component)
  install(FILES packaging/debian/copyright ${CMAKE_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

install(TARGETS wendlo wendlo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
wendlo_package_docs(wendlo desktop)
install(FILES packaging/linux/com.zarvik.wendlo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  COMPONENT desktop)
install(FILES packaging/linux/wendlo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  COMPONENT desktop)
wendlo_man_page(wendlo 1 desktop)
wendlo_man_page(wendlo-cli 1 desktop)

if(TARGET wendlo-relay)
  install(TARGETS wendlo-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
  wendlo_man_page(wendlo-relay 1 relay)
  wendlo_package_docs(wendlo-relay relay)
  # systemd reads units from <prefix>/lib/systemd/system for /usr and /usr/local alike.
  install(FILES packaging/relay/wendlo-relay.service DESTINATION lib/systemd/system COMPONENT relay)
  # The unit names /etc/wendlo-relay/wendlo-relay.env; under another prefix it lands beside it.
  install(FILES packaging/relay/wendlo-relay.env DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/wendlo-relay
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT relay)
endif()
