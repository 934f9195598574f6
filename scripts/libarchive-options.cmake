# The one configuration of libarchive, read with `cmake -C` by every build of
# it (the release library, the benchmark's bsdtar, the fuzzers' instrumented
# copy): exactly zlib, bzip2, liblzma, zstd and nettle; every other optional
# library off; no programs but those a caller asks for; no tests.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "")
set(CMAKE_INSTALL_LIBDIR lib CACHE STRING "")
set(CMAKE_POSITION_INDEPENDENT_CODE ON CACHE BOOL "")
foreach(option ZLIB BZip2 LZMA ZSTD NETTLE ICONV)
  set(ENABLE_${option} ON CACHE BOOL "")
endforeach()
foreach(option OPENSSL MBEDTLS LZ4 LZO LIBB2 LIBXML2 EXPAT PCREPOSIX PCRE2POSIX LIBGCC
               ACL XATTR TAR CPIO CAT UNZIP TEST COVERAGE WERROR)
  set(ENABLE_${option} OFF CACHE BOOL "")
endforeach()
