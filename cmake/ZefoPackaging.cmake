# Installed layout and the Debian package.
#
#   <prefix>/bin/zefo-desktop
#   <prefix>/lib/zefo-desktop/                 resource folder (found as <exe>/../lib/zefo-desktop)
#   <prefix>/lib/zefo-desktop/backend/zefo-backend   the backend, when ZEFO_PACKAGE_BACKEND names one
#   <prefix>/share/lintian/overrides/zefo-desktop     with it: the backend is not stripped
#   <prefix>/share/applications/com.zefo.desktop.desktop
#   <prefix>/share/icons/hicolor/<size>/apps/com.zefo.desktop.png (and scalable/apps/com.zefo.desktop.svg)
#   <prefix>/share/metainfo/com.zefo.desktop.metainfo.xml
#   <prefix>/share/man/man1/zefo-desktop.1.gz
#   <prefix>/share/doc/zefo-desktop/{copyright,changelog.gz}
#
# One name ties them together on the desktop: the application id
# com.zefo.desktop names the desktop entry, the AppStream component, the
# icon and the notifications' desktop entry.
#
# `cpack -G DEB` (or scripts/package) builds zefo-desktop_<version>_amd64.deb
# with its dependencies computed from the binary. What a release must not
# carry unnoticed (no backend, the placeholder maintainer or hosts, the test
# updater key) is listed in <build>/packaging/package-warnings.txt, which
# scripts/package prints.

set(ZEFO_PACKAGE_MAINTAINER "Zefo Desktop Team <desktop@zefo.example.com.br>" CACHE STRING
    "Maintainer field of the Debian package")
set(ZEFO_PACKAGE_BACKEND "" CACHE FILEPATH
    "Backend executable the package carries as lib/zefo-desktop/backend/zefo-backend (empty: none)")
if(ZEFO_PACKAGE_BACKEND AND NOT EXISTS "${ZEFO_PACKAGE_BACKEND}")
  message(FATAL_ERROR "ZEFO_PACKAGE_BACKEND names no file: ${ZEFO_PACKAGE_BACKEND}")
endif()

set(zefo_package_warnings "")
if(NOT ZEFO_PACKAGE_BACKEND)
  list(APPEND zefo_package_warnings
       "no backend: the package cannot start the assistant by itself (set ZEFO_PACKAGE_BACKEND)")
endif()
foreach(setting ZEFO_PACKAGE_MAINTAINER ZEFO_UPDATE_HOST ZEFO_MAKER_WEB_ORIGIN ZEFO_SUPPORT_BASE_URL)
  if("${${setting}}" MATCHES "example")
    list(APPEND zefo_package_warnings "${setting} is a placeholder: ${${setting}}")
  endif()
endforeach()
if(ZEFO_UPDATER_PUBKEY STREQUAL ZEFO_TEST_UPDATER_PUBKEY)
  list(APPEND zefo_package_warnings
       "ZEFO_UPDATER_PUBKEY is the test key: the updater would trust packages signed with the test key pair")
endif()
list(JOIN zefo_package_warnings "\n" zefo_package_warning_text)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/package-warnings.txt "${zefo_package_warning_text}")

set(zefo_pkg_gen ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/com.zefo.desktop.metainfo.xml
               ${zefo_pkg_gen}/com.zefo.desktop.metainfo.xml @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright ${zefo_pkg_gen}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${zefo_pkg_gen}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/zefo-desktop.1 ${zefo_pkg_gen}/zefo-desktop.1 @ONLY)
# Debian wants the changelog and the manual page compressed, without a time
# stamp in the header.
foreach(doc changelog zefo-desktop.1)
  add_custom_command(
    OUTPUT ${zefo_pkg_gen}/${doc}.gz
    COMMAND gzip -9nc ${zefo_pkg_gen}/${doc} > ${zefo_pkg_gen}/${doc}.gz
    DEPENDS ${zefo_pkg_gen}/${doc}
    VERBATIM)
endforeach()
add_custom_target(zefo_package_files ALL DEPENDS ${zefo_pkg_gen}/changelog.gz ${zefo_pkg_gen}/zefo-desktop.1.gz)

install(TARGETS zefo-desktop RUNTIME DESTINATION bin)
# The resource folder: its presence beside bin/ tells the shell it runs from
# an installed copy. The backend, when shipped, goes to backend/ inside it.
install(DIRECTORY DESTINATION lib/zefo-desktop)
if(ZEFO_PACKAGE_BACKEND)
  install(PROGRAMS ${ZEFO_PACKAGE_BACKEND} DESTINATION lib/zefo-desktop/backend RENAME zefo-backend)
  # CPack strips only what the build made; the backend stays as it was given.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/backend.lintian-overrides DESTINATION share/lintian/overrides
          RENAME zefo-desktop)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/com.zefo.desktop.desktop DESTINATION share/applications)
install(FILES ${zefo_pkg_gen}/com.zefo.desktop.metainfo.xml DESTINATION share/metainfo)
install(FILES ${zefo_pkg_gen}/zefo-desktop.1.gz DESTINATION share/man/man1)
install(FILES ${zefo_pkg_gen}/copyright ${zefo_pkg_gen}/changelog.gz DESTINATION share/doc/zefo-desktop)
set(zefo_icons ${PROJECT_SOURCE_DIR}/src/config/icons)
foreach(pair "16x16.png:16x16" "32x32.png:32x32" "48x48.png:48x48" "64x64.png:64x64" "128x128.png:128x128"
             "128x128@2x.png:256x256" "icon.png:512x512")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${zefo_icons}/${file} DESTINATION share/icons/hicolor/${size}/apps RENAME com.zefo.desktop.png)
endforeach()
install(FILES ${zefo_icons}/icon.svg DESTINATION share/icons/hicolor/scalable/apps RENAME com.zefo.desktop.svg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zefo-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zefo")
set(CPACK_PACKAGE_CONTACT "${ZEFO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zefo local AI assistant (desktop shell)")
set(CPACK_PACKAGE_DESCRIPTION
    "Zefo Desktop shows the Zefo assistant in native windows, supervises the\nassistant backend and the model engine, downloads a default chat model\nand keeps a tray icon.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEFO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZEFO_MAKER_WEB_ORIGIN}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The updater hands a verified package to pkexec + apt-get; cloud keys are
# kept by a Secret Service provider.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
# CPack's work folder, wherever cpack is run from.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)
include(CPack)

# The package, unpacked into a throwaway root, starts and finds its resource
# folder (tests/run-gui gives it a display and a session bus).
if(ZEFO_BUILD_TESTS)
  add_test(NAME package_test
    COMMAND ${PROJECT_SOURCE_DIR}/tests/run-gui ${PROJECT_SOURCE_DIR}/packaging/package_test.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/standins)
  set_tests_properties(package_test PROPERTIES LABELS gui TIMEOUT 240 RESOURCE_LOCK backend_ports)
  zefo_sanitizer_test_env(package_test)
endif()
