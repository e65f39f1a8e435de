# Installation (cmake --install build --prefix …) and the Debian package
# (make package): the program in bin/, its local services in lib/quarlo/
# (where the program looks for them), the menu entry, icons, AppStream
# metainfo and the manual page.
include(GNUInstallDirs)

set(QUARLO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUARLO_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

if(TARGET quarlo)
  install(TARGETS quarlo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET quarlo-localcloud)
  install(TARGETS quarlo-localcloud RUNTIME DESTINATION lib/quarlo)
endif()
if(TARGET quarlo-look-stage)
  install(TARGETS quarlo-look-stage RUNTIME DESTINATION lib/quarlo)
endif()

if(QUARLO_BUILD_SHELL)
  find_program(QUARLO_NODE node REQUIRED)
  find_program(QUARLO_GZIP gzip REQUIRED)
  set(icon_sizes 16 24 32 48 64 128 256 512)
  set(icon_files "")
  foreach(size IN LISTS icon_sizes)
    list(APPEND icon_files ${QUARLO_PACKAGING_OUT}/icons/${size}x${size}/apps/com.quarlo.desktop.png)
  endforeach()
  # The icons are drawn by the same script as the page's brand marks.
  add_custom_command(
    OUTPUT ${icon_files}
    COMMAND ${QUARLO_NODE} ${CMAKE_SOURCE_DIR}/tools/make-brand-marks.mjs --icons ${QUARLO_PACKAGING_OUT}/icons
            com.quarlo.desktop
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/make-brand-marks.mjs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Drawing the desktop icons")
  # Debian wants manual pages and changelogs compressed, without a time stamp.
  add_custom_command(
    OUTPUT ${QUARLO_PACKAGING_OUT}/quarlo.1.gz ${QUARLO_PACKAGING_OUT}/changelog.gz
    COMMAND ${QUARLO_GZIP} -9n -c ${QUARLO_PACKAGING_DIR}/quarlo.1 > ${QUARLO_PACKAGING_OUT}/quarlo.1.gz
    COMMAND ${QUARLO_GZIP} -9n -c ${QUARLO_PACKAGING_DIR}/changelog > ${QUARLO_PACKAGING_OUT}/changelog.gz
    DEPENDS ${QUARLO_PACKAGING_DIR}/quarlo.1 ${QUARLO_PACKAGING_DIR}/changelog)
  add_custom_target(quarlo_desktop_files ALL DEPENDS ${icon_files} ${QUARLO_PACKAGING_OUT}/quarlo.1.gz
                                                     ${QUARLO_PACKAGING_OUT}/changelog.gz)

  install(FILES ${QUARLO_PACKAGING_DIR}/com.quarlo.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${QUARLO_PACKAGING_DIR}/com.quarlo.desktop.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(DIRECTORY ${QUARLO_PACKAGING_OUT}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  install(FILES ${QUARLO_PACKAGING_OUT}/quarlo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${QUARLO_PACKAGING_DIR}/copyright ${QUARLO_PACKAGING_OUT}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quarlo)
endif()

# The Debian package: make package → build/package/quarlo_<version>_<arch>.deb
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quarlo developers <packages@quarlo.com>")
set(CPACK_PACKAGE_VENDOR "The Quarlo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local AI video editor")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quarlo edits one video at a time: it cuts pauses, zooms in, grades the
colours, burns in captions and adds transitions, from a typed command, a
template, manual controls or struck transcript words, and renders the
result on this computer with FFmpeg.

It runs its account, planning and transcription services on this computer
by default, so it works offline. English and Arabic.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the libraries do not say: FFmpeg renders, WebKit's video element plays
# through these GStreamer plugins (H.264/AAC needs libav), and offline
# transcription needs the English speech model.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ffmpeg, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav, pocketsphinx-en-us")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
