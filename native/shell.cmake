# The windowed program: GTK 3 + WebKitGTK 4.1. Only native/src/shell includes their headers.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

file(GLOB QUARLO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/*.cpp)
add_executable(quarlo ${QUARLO_SHELL_SOURCES})
target_compile_definitions(quarlo PRIVATE QUARLO_VERSION="${PROJECT_VERSION}"
  QUARLO_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} QUARLO_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  QUARLO_VERSION_PATCH=${PROJECT_VERSION_PATCH})
target_link_libraries(quarlo PRIVATE quarlo::core quarlo::launch quarlo::desktop quarlo::assets PkgConfig::GTK3 PkgConfig::WEBKITGTK quarlo::warnings)
