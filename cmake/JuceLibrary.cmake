# Compiles JUCE's modules once into one static library, qarn_juce, that every
# program, test, tool and benchmark links. Linking JUCE's interface targets
# directly would compile the module sources again for each target.

set (QARN_VST2_SHIM_DIR "${CMAKE_CURRENT_LIST_DIR}/vst2-shim")

set (QARN_JUCE_MODULES
    juce_core
    juce_events
    juce_data_structures
    juce_graphics
    juce_gui_basics
    juce_gui_extra
    juce_audio_basics
    juce_audio_formats
    juce_audio_processors
    juce_cryptography)

add_library (qarn_juce STATIC)

# The modules' sources are compiled here; their link requirements (system
# libraries) pass on to whatever links qarn_juce.
foreach (module IN LISTS QARN_JUCE_MODULES)
    target_link_libraries (qarn_juce PRIVATE juce::${module})
    target_compile_definitions (qarn_juce PUBLIC JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()

target_link_libraries (qarn_juce PUBLIC juce::juce_recommended_config_flags)

target_include_directories (qarn_juce SYSTEM PUBLIC "${JUCE_MODULES_DIR}" "${QARN_VST2_SHIM_DIR}")

target_compile_definitions (qarn_juce PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>
    JUCE_PLUGINHOST_VST=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_AU=0
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_LV2=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_STANDALONE_APPLICATION=1
    JUCE_CHECK_MEMORY_LEAKS=0
    FST_DONT_DEPRECATE_UNKNOWN=1)

# A 32-bit program reads the folders of a 64-bit file system: without large
# file support readdir fails (EOVERFLOW) on large inode numbers and directory
# offsets, and every folder looks empty (plug-in folders, font folders).
if (CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_compile_definitions (qarn_juce PUBLIC _FILE_OFFSET_BITS=64)
endif()

# Debian's JUCE uses the system's image and compression libraries; a 32-bit
# link needs them named explicitly.
find_package (Threads REQUIRED)
target_link_libraries (qarn_juce PUBLIC png jpeg z Threads::Threads ${CMAKE_DL_LIBS})

# JUCE's audio file formats use the system's FLAC and Ogg Vorbis libraries
# (installed with juce-modules-source); anything that reads or writes a WAV
# file pulls them in.
target_link_libraries (qarn_juce PUBLIC FLAC vorbisenc vorbisfile vorbis ogg)
