# The installed layout: one folder per version, switched as a whole by self-update.
#   <prefix>/lib/sorvel/<version>/sorvel            the program
#   <prefix>/lib/sorvel/<version>/sorvel-clipboard-holder  what it gives back to the clipboard, kept
#   <prefix>/lib/sorvel/<version>/llama/llama-server the local model server
#   <prefix>/lib/sorvel/current -> <version>
#   <prefix>/bin/sorvel -> ../lib/sorvel/current/sorvel
#   <prefix>/share/applications, <prefix>/share/icons/hicolor: the desktop entry and icons
# Install with: cmake --install build --prefix ~/.local

set(SORVEL_VERSION_DIR lib/sorvel/${PROJECT_VERSION})
install(TARGETS sorvel sorvel-clipboard-holder RUNTIME DESTINATION ${SORVEL_VERSION_DIR})
install(PROGRAMS ${SORVEL_SERVER_DIR}/llama-server DESTINATION ${SORVEL_VERSION_DIR}/llama OPTIONAL)
foreach(size 32x32 128x128)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}.png DESTINATION share/icons/hicolor/${size}/apps
    RENAME io.sorvel.desktop.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png DESTINATION share/icons/hicolor/256x256/apps
  RENAME io.sorvel.desktop.png)

# The links and the desktop entry name the prefix of this installation, known only now.
string(CONFIGURE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  # `current` is replaced in one rename, as an update does it.
  file(CREATE_LINK "@PROJECT_VERSION@" "${root}/lib/sorvel/.current.install" SYMBOLIC)
  file(RENAME "${root}/lib/sorvel/.current.install" "${root}/lib/sorvel/current")
  file(MAKE_DIRECTORY "${root}/bin")
  file(CREATE_LINK "../lib/sorvel/current/sorvel" "${root}/bin/sorvel" SYMBOLIC)
  file(WRITE "${root}/share/applications/io.sorvel.desktop.desktop"
"[Desktop Entry]
Type=Application
Name=sorvel
Comment=Assistant IA de bureau, local d’abord
Exec=\"${CMAKE_INSTALL_PREFIX}/bin/sorvel\"
Icon=io.sorvel.desktop
Terminal=false
Categories=Utility;
StartupNotify=false
")
  message(STATUS "Installed: ${root}/bin/sorvel -> lib/sorvel/@PROJECT_VERSION@")
]] SORVEL_INSTALL_LINKS @ONLY)
install(CODE "${SORVEL_INSTALL_LINKS}")
