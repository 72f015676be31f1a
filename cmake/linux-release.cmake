# `dist-linux`: the Debian package of corvan for Linux servers
# (scripts/make-deb.sh). Included from the top CMakeLists.txt when
# CORVAN_LINUX_SERVER is on.
set(CORVAN_DIST_DIR "${PROJECT_SOURCE_DIR}/dist" CACHE PATH "Folder that `dist-linux` writes the package into")
add_custom_target(dist-linux
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/make-deb.sh"
    "$<TARGET_FILE:corvan>" "${PROJECT_VERSION}" "${PROJECT_SOURCE_DIR}" "${CORVAN_DIST_DIR}"
  DEPENDS corvan
  COMMENT "Packing corvan ${PROJECT_VERSION} for Linux servers into ${CORVAN_DIST_DIR}"
  VERBATIM)
