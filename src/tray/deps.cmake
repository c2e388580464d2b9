# The provider's web address shown in the About panel under the built-in brand.
set(QV_PROVIDER_SITE "https://www.quorvell.example" CACHE STRING "Provider web address shown in the About panel")
target_compile_definitions(qv_tray PRIVATE QV_PROVIDER_SITE="${QV_PROVIDER_SITE}")
