# Installation onto a Linux desktop and the Debian package.
#
#   cmake --install build --prefix /usr/local     (make install PREFIX=...)
#   cmake --build build --target uninstall         (make uninstall)
#   cmake --build build --target package           (make package: a .deb through CPack)
#
# The program finds its page at <prefix>/bin/../share/vornek-eq/web, so the data folder is
# always "share" under the prefix, whatever GNUInstallDirs would choose.

set(VORNEK_APP_ID "io.vornek.Eq")

if(VORNEK_BUILD_APP)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/${VORNEK_APP_ID}.desktop DESTINATION share/applications)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/${VORNEK_APP_ID}.svg
          DESTINATION share/icons/hicolor/scalable/apps)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${VORNEK_APP_ID}.metainfo.xml
                 ${CMAKE_BINARY_DIR}/${VORNEK_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${VORNEK_APP_ID}.metainfo.xml DESTINATION share/metainfo)
endif()

# Removes what the last install wrote (its manifest), then the folders that held only ours.
configure_file(${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake.in ${CMAKE_BINARY_DIR}/uninstall.cmake
               @ONLY)
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/uninstall.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornek-eq)
set(CPACK_PACKAGE_VERSION ${VORNEK_VERSION})
set(CPACK_PACKAGE_VENDOR VORNEK)
set(CPACK_PACKAGE_CONTACT "VORNEK EQ support <support@vornek-eq.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "system-wide equaliser for PulseAudio and PipeWire desktops")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Captures what every application plays, runs it through an eight-band parametric EQ "
       "with tilt, master filters and a peak limiter, and plays the result on the current "
       "output. Includes vornek-eq-render, which applies the same EQ to an audio file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A sound server to capture from, and a sound settings program for the buttons that open one
# (the program says what to install when none is found).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio, pavucontrol | gnome-control-center")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.vornek-eq.com/")
include(CPack)
