# Cross toolchain for the efi flavour: freestanding x86-64 code for the Windows
# (PE/COFF) target, linked by lld-link into EFI images.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZORN_FLAVOUR efi CACHE STRING "Build flavour: efi or host" FORCE)

find_program(ZORN_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(ZORN_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(ZORN_LLVM_LIB NAMES llvm-lib llvm-lib-14 REQUIRED)

set(CMAKE_CXX_COMPILER "${ZORN_CLANGXX}")
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows-msvc")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_OUTPUT_EXTENSION .obj)
set(CMAKE_STATIC_LIBRARY_PREFIX "")
set(CMAKE_STATIC_LIBRARY_SUFFIX .lib)
set(CMAKE_EXECUTABLE_SUFFIX .efi)

set(CMAKE_CXX_CREATE_STATIC_LIBRARY "${ZORN_LLVM_LIB} /nologo /out:<TARGET> <OBJECTS>")
set(CMAKE_CXX_LINK_EXECUTABLE
    "${ZORN_LLD_LINK} /nologo /nodefaultlib <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
