# The screen, input and window list speak X11; pictures are encoded with libjpeg-turbo.
pkg_check_modules(QV_X11 REQUIRED IMPORTED_TARGET x11 xext xtst xrandr)
pkg_check_modules(QV_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(qv_platform PRIVATE PkgConfig::QV_X11 PkgConfig::QV_TURBOJPEG)
