# Installing Tarnwick as a Linux desktop application: the executable, its desktop entry, the icons in
# the hicolor theme and the AppStream metainfo under the install prefix, and the .deb CPack makes of them.
include(GNUInstallDirs)

set(TARNWICK_APP_ID com.brelvix.tarnwick)
# The PNG icon files of the configuration; the .icns and .ico files are for other systems.
set(TARNWICK_PNG_ICONS icons/32x32.png icons/128x128.png icons/128x128@2x.png)
set(TARNWICK_PACKAGE_LIST ${CMAKE_SOURCE_DIR}/scripts/debian-packages.txt)
# The heading in the package list under which the run-time packages stand.
set(TARNWICK_RUN_TIME_HEADING "run time")

# Sets `out` to the hicolor folder name of a PNG ("256x256"), read from its header rather than its file
# name, so that a file such as 128x128@2x.png lands where its pixels belong.
function(tarnwick_icon_folder png out)
  # The signature, the header chunk's length and type, then its width and height (big-endian).
  file(READ ${png} header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 0 16 signature)
  string(SUBSTRING "${header}" 24 8 chunk_type)
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT chunk_type STREQUAL "49484452")
    message(FATAL_ERROR "${png} is not a PNG file")
  endif()
  string(SUBSTRING "${header}" 32 8 width_hex)
  string(SUBSTRING "${header}" 40 8 height_hex)
  math(EXPR width "0x${width_hex}")
  math(EXPR height "0x${height_hex}")
  if(NOT width EQUAL height)
    message(FATAL_ERROR "${png} is ${width} x ${height}; a theme icon must be square")
  endif()
  set(${out} "${width}x${height}" PARENT_SCOPE)
endfunction()

# Sets `out` to the packages listed under `heading` in the package list (one name a line, a comment line
# "# <heading>" starting each section), so that the .deb's dependencies are not written a second time.
function(tarnwick_listed_packages heading out)
  file(STRINGS ${TARNWICK_PACKAGE_LIST} lines)
  set(section "")
  set(packages "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^#[ ]*(.*)$")
      set(section "${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "" AND section MATCHES "^${heading}")
      list(APPEND packages "${line}")
    endif()
  endforeach()
  if(NOT packages)
    message(FATAL_ERROR "${TARNWICK_PACKAGE_LIST} has no section \"# ${heading}\"")
  endif()
  set(${out} "${packages}" PARENT_SCOPE)
endfunction()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARNWICK_PACKAGE_LIST})

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/${TARNWICK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/${TARNWICK_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(icon IN LISTS TARNWICK_PNG_ICONS)
  tarnwick_icon_folder(${CMAKE_SOURCE_DIR}/${icon} folder)
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${folder}/apps RENAME ${TARNWICK_APP_ID}.png)
endforeach()

# The .deb installs under /usr. It carries no ffmpeg of its own: the tool search looks in the
# executable's folder first, and Debian's ffmpeg, ffprobe and soffice lie in that same /usr/bin.
tarnwick_listed_packages(${TARNWICK_RUN_TIME_HEADING} run_time_packages)
list(JOIN run_time_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR Brelvix)
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <dev@tarnwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Browse an offline index of a folder of media files")
set(CPACK_PACKAGE_DESCRIPTION "Tarnwick keeps an offline index of a folder of media files on a local or external
drive, with its thumbnails, so the folder can still be browsed when its drive is unplugged.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The libraries the executable links come from dpkg-shlibdeps, with the versions it was built against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
