# The Debian package: the installer, the machine tool and the vendor site,
# with what they read at run time. Programs live together in lib/kova/bin
# (kmachine and kinstall find their helpers beside themselves); /usr/bin
# holds links to the three a person runs; the vendor site's test
# certificates, the published packages and the sponsor library stand-in go
# to share/kova, where the programs look for them before the build's folders.
#
#   cmake --build --preset default --target package   ->  build/default/kova-installer_*.deb

set(kova_programs kinstall kmachine kmachine-detect kmachine-au kmachine-browsers vendor-site
    kova-desktop-launch)
if(TARGET kmachine-progress)
  list(APPEND kova_programs kmachine-progress)
endif()
install(TARGETS ${kova_programs} RUNTIME DESTINATION lib/kova/bin)
foreach(program kinstall kmachine vendor-site)
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(MAKE_DIRECTORY \"\${dir}\")
    file(CREATE_LINK ../lib/kova/bin/${program} \"\${dir}/${program}\" SYMBOLIC)")
endforeach()

# A test CA for loopback only: its server key is no secret of anyone's.
set(kova_cert_dir ${CMAKE_BINARY_DIR}/tools/vendor-site/certs)
install(FILES ${kova_cert_dir}/ca.pem ${kova_cert_dir}/server.pem ${kova_cert_dir}/server-key.pem
              ${kova_cert_dir}/expired.pem ${kova_cert_dir}/expired-key.pem
        DESTINATION share/kova/certs PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY ${KOVA_PUBLISHED_DIR}/ DESTINATION share/kova/published
        FILES_MATCHING PATTERN "*.msi" PATTERN "include" EXCLUDE)
install(FILES ${CMAKE_BINARY_DIR}/tools/kmachine/sponsor/kova_sp.dll DESTINATION share/kova/sponsor)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kova-installer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kova installer team <installer@kova.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kova online installer, machine tool and vendor site")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Run as programs, not linked: dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "osslsigncode, xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
