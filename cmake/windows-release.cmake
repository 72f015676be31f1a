# What makes corvan.exe a Windows release: the version resource and the
# application manifest linked into it, and `dist`, the package an
# administrator receives. Included from the top CMakeLists.txt for Windows
# targets only.

# The copyright line of the resource is the licence's own, so the two can
# never disagree.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" CORVAN_COPYRIGHT LIMIT_COUNT 1 REGEX "^Copyright ")
if(NOT CORVAN_COPYRIGHT)
  message(FATAL_ERROR "LICENSE holds no line starting with \"Copyright \"")
endif()

# Windows versions have four parts; ours has three.
set(CORVAN_WINDOWS_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(CORVAN_WINDOWS_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")

set(CORVAN_MANIFEST "${PROJECT_BINARY_DIR}/windows/corvan.exe.manifest")
configure_file("${CMAKE_CURRENT_LIST_DIR}/windows/corvan.exe.manifest.in" "${CORVAN_MANIFEST}" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/windows/corvan.rc.in" "${PROJECT_BINARY_DIR}/windows/corvan.rc" @ONLY)
target_sources(corvan PRIVATE "${PROJECT_BINARY_DIR}/windows/corvan.rc")
# windres reads the manifest only through the .rc file; a changed manifest
# must still rebuild the resource.
set_source_files_properties("${PROJECT_BINARY_DIR}/windows/corvan.rc" PROPERTIES OBJECT_DEPENDS "${CORVAN_MANIFEST}")

# The zip is packed by the system's Python, whose zlib gives the same bytes
# on every run.
find_program(CORVAN_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)

# corvan.exe leaves the link padded to eight bytes with its checksum over
# the padding: the form a signature is appended to, so that a signed
# release with its signature taken off is this file again (pe-align.py).
add_custom_command(TARGET corvan POST_BUILD
  COMMAND "${CORVAN_PYTHON3}" "${PROJECT_SOURCE_DIR}/scripts/pe-align.py" "$<TARGET_FILE:corvan>"
  VERBATIM)

set(CORVAN_DIST_DIR "${PROJECT_SOURCE_DIR}/dist" CACHE PATH "Folder that `dist` writes the release zip into")
set(CORVAN_DIST_ZIP "${CORVAN_DIST_DIR}/corvan-${PROJECT_VERSION}-win64.zip")
add_custom_target(dist
  COMMAND "${CORVAN_PYTHON3}" "${PROJECT_SOURCE_DIR}/scripts/make-dist.py"
    --exe "$<TARGET_FILE:corvan>"
    --readme "${PROJECT_SOURCE_DIR}/README.md"
    --docs-dir "${PROJECT_SOURCE_DIR}/docs"
    --license "${PROJECT_SOURCE_DIR}/LICENSE"
    --source-dir "${PROJECT_SOURCE_DIR}"
    --output "${CORVAN_DIST_ZIP}"
  DEPENDS corvan
  # SIGN_PFX and SIGN_PASSWORD_FILE, read from the environment, name files
  # relative to the checkout, where `make dist` runs.
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  COMMENT "Packing ${CORVAN_DIST_ZIP}"
  VERBATIM)
