# The built page, Brotli-compressed into a read-only table inside the program.
# The page is built before CMake runs (the Makefile's `page` target); this
# only packs what QUARLO_PAGE_DIST holds.
if(NOT QUARLO_BUILD_SHELL AND NOT QUARLO_BUILD_TESTS)
  return()  # e.g. the fuzz build: nothing there serves the page
endif()

pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_program(QUARLO_NODE node REQUIRED)

if(NOT IS_DIRECTORY "${QUARLO_PAGE_DIST}" OR NOT EXISTS "${QUARLO_PAGE_DIST}/index.html")
  message(FATAL_ERROR "The built page was not found at QUARLO_PAGE_DIST=${QUARLO_PAGE_DIST}. "
                      "Build it first (make page, or npm run build:page), or point -DQUARLO_PAGE_DIST at a built page.")
endif()

file(GLOB_RECURSE QUARLO_PAGE_FILES CONFIGURE_DEPENDS "${QUARLO_PAGE_DIST}/*")
set(QUARLO_ASSET_TABLE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/asset_table.cpp)
add_custom_command(
  OUTPUT ${QUARLO_ASSET_TABLE_SOURCE}
  COMMAND ${QUARLO_NODE} ${CMAKE_SOURCE_DIR}/tools/embed-assets.mjs ${QUARLO_PAGE_DIST} ${QUARLO_ASSET_TABLE_SOURCE}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed-assets.mjs ${QUARLO_PAGE_FILES}
  COMMENT "Embedding the built page from ${QUARLO_PAGE_DIST}"
  VERBATIM)

add_library(quarlo_assets STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/assets/assets.cpp ${QUARLO_ASSET_TABLE_SOURCE})
add_library(quarlo::assets ALIAS quarlo_assets)
target_include_directories(quarlo_assets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(quarlo_assets PUBLIC PkgConfig::BROTLIDEC PRIVATE quarlo::base quarlo::warnings)
# The tests compare the table with the files it was built from.
target_compile_definitions(quarlo_assets INTERFACE QUARLO_EMBEDDED_PAGE_DIST="${QUARLO_PAGE_DIST}")
