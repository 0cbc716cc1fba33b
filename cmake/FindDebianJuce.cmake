# Finds Debian's JUCE 7.0.5 CMake package. The package checks the pointer size
# of the configured target against the machine it was built for, so a 32-bit
# configure pretends to be 64-bit while the package loads.
if (CMAKE_SIZEOF_VOID_P EQUAL 4)
    set (QARN_REAL_SIZEOF_VOID_P 4)
    set (CMAKE_SIZEOF_VOID_P 8)
    set (JUCE_DIR "/usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5")
    find_package (JUCE 7.0.5 EXACT CONFIG REQUIRED)
    set (CMAKE_SIZEOF_VOID_P 4)
else()
    find_package (JUCE 7.0.5 EXACT CONFIG REQUIRED)
endif()
