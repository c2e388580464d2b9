# Audio replies are played by GStreamer (playbin, fed from memory).
pkg_check_modules(QV_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-base-1.0)
target_link_libraries(qv_platform PRIVATE PkgConfig::QV_GST)
