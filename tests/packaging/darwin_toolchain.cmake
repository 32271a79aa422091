# CMake's macOS branch, configured on Linux: the host compiler stands in for Apple's, and nothing
# is built, so only what configuring produces (the bundle's Info.plist, the install rules) is
# real.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_C_COMPILER_WORKS TRUE)
set(CMAKE_CXX_COMPILER_WORKS TRUE)
set(CMAKE_OSX_SYSROOT /)
