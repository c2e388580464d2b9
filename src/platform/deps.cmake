# The screen, input and window list speak X11; pictures are encoded with libjpeg-turbo.
pkg_check_modules(QV_X11 REQUIRED IMPORTED_TARGET x11 xext xtst xrandr)
pkg_check_modules(QV_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
qv_link_optional(qv_platform PRIVATE PkgConfig::QV_X11 PkgConfig::QV_TURBOJPEG)
# Update archives are unpacked with libarchive.
pkg_check_modules(QV_LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
qv_link_optional(qv_platform PUBLIC PkgConfig::QV_LIBARCHIVE)

# Audio replies are played by GStreamer (playbin, fed from memory).
pkg_check_modules(QV_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-base-1.0)
qv_link_optional(qv_platform PRIVATE PkgConfig::QV_GST)

# WebRTC: webrtcbin is driven through GObject signals; session descriptions are SDP messages. The
# webrtcbin helper library itself is opened at run time (no development package needed).
pkg_check_modules(QV_GSTSDP REQUIRED IMPORTED_TARGET gstreamer-sdp-1.0)
qv_link_optional(qv_platform PRIVATE PkgConfig::QV_GSTSDP)
target_link_libraries(qv_platform PRIVATE ${CMAKE_DL_LIBS})
