# Third-party dependencies, all from Debian bookworm packages (see scripts/packages/).

find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
if(MORVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(MORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast are compiled once, in morvane_runtime (see src/runtime/asio_impl.cpp);
# every other translation unit only sees their declarations.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED)
include(${CMAKE_CURRENT_LIST_DIR}/Blake3.cmake)
