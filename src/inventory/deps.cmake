# JPEG encoding of workforce screenshots.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(qv_inventory PUBLIC PkgConfig::TURBOJPEG)
