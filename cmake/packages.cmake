# Two Debian packages from the install components (scripts/package builds them):
#   wendlo        the desktop program and wendlo-cli, with the desktop entry, icon and man pages;
#   wendlo-relay  the relay server, its systemd unit and settings, and its system user.
# Library dependencies are computed from the linked binaries by dpkg-shlibdeps; only what the
# program loads by name at run time (AppKit on GNUstep) and the maintainer scripts' tools are
# listed here. CPack indents the description's lines and marks its empty ones itself.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wendlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Zarvik)
set(CPACK_PACKAGE_CONTACT "Wendlo developers <wendlo@zarvik.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL desktop)
if(TARGET wendlo-relay)
  list(APPEND CPACK_COMPONENTS_ALL relay)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${WENDLO_MAKER_ADDRESS}")

set(debian ${CMAKE_SOURCE_DIR}/packaging/debian)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME wendlo)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "libgnustep-gui0.29, gnustep-back0.29, libobjc4")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "x11-utils, libsecret-tools")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SUGGESTS "zenity, wendlo-relay")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "remote access between desktops
Wendlo shares this computer's screen with a paired computer and applies its
mouse and keyboard input, or shows another computer's screen and drives it.
Computers meet directly on the local network or through a self-hosted
Internet relay (package wendlo-relay); every session runs inside TLS 1.3
between the two computers, authenticated by Ed25519 device identities and a
six-digit pairing code on first contact.

This package holds the desktop program (AppKit on GNUstep, for X11 sessions)
and wendlo-cli, its headless companion for hosting and scripting.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME wendlo-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
  "${debian}/wendlo-relay/postinst;${debian}/wendlo-relay/prerm;${debian}/wendlo-relay/postrm;${debian}/wendlo-relay/conffiles")
set(CPACK_COMPONENT_RELAY_DESCRIPTION "self-hosted Internet relay for Wendlo
wendlo-relay lets Wendlo computers that cannot reach each other directly meet
through a server: hosts register under their device ID over a signed
WebSocket connection, and controllers ask for a tunnel to them. The sessions
stay encrypted end to end inside the tunnel; the relay never sees them.

This package holds the server, a hardened systemd unit with its settings file
in /etc/wendlo-relay, and the wendlo-relay system user it runs as.")

include(CPack)
