# JUCE's modules compiled once with the settings of a plug-in, into
# qarn_plugin_juce: every plug-in the project builds (the bridge plug-in and
# the test plug-ins) links it and compiles only JUCE's format wrapper itself.
# Symbols stay hidden so that plug-ins loaded into one host keep their own JUCE.
# Built only when something that is built needs it.

set (QARN_PLUGIN_JUCE_MODULES
    juce_core
    juce_events
    juce_data_structures
    juce_graphics
    juce_gui_basics
    juce_audio_basics
    juce_audio_processors)

add_library (qarn_plugin_juce STATIC EXCLUDE_FROM_ALL)

foreach (module IN LISTS QARN_PLUGIN_JUCE_MODULES)
    target_link_libraries (qarn_plugin_juce PRIVATE juce::${module})
    target_compile_definitions (qarn_plugin_juce PUBLIC JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()

target_compile_definitions (qarn_plugin_juce PUBLIC JUCE_MODULE_AVAILABLE_juce_audio_plugin_client=1)

target_link_libraries (qarn_plugin_juce PUBLIC juce::juce_recommended_config_flags)

target_include_directories (qarn_plugin_juce SYSTEM PUBLIC
    "${JUCE_MODULES_DIR}"
    "${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK"
    "${QARN_VST2_SHIM_DIR}")

target_compile_definitions (qarn_plugin_juce PUBLIC
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>
    JucePlugin_Build_VST=1
    JucePlugin_Build_VST3=1
    JucePlugin_Build_AU=0
    JucePlugin_Build_AUv3=0
    JucePlugin_Build_AAX=0
    JucePlugin_Build_RTAS=0
    JucePlugin_Build_Standalone=0
    JucePlugin_Build_Unity=0
    JucePlugin_Build_LV2=0
    JucePlugin_Enable_ARA=0
    JucePlugin_Enable_IAA=0
    JUCE_STANDALONE_APPLICATION=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_VST3_EMULATE_MIDI_CC_WITH_PARAMETERS=0
    JUCE_PLUGINHOST_VST=0
    JUCE_PLUGINHOST_VST3=0
    JUCE_PLUGINHOST_AU=0
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_LV2=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_CHECK_MEMORY_LEAKS=0
    FST_DONT_DEPRECATE_UNKNOWN=1)

find_package (Threads REQUIRED)
target_link_libraries (qarn_plugin_juce PUBLIC png jpeg z Threads::Threads ${CMAKE_DL_LIBS})

set_target_properties (qarn_plugin_juce PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)

# A plug-in must not leave a symbol for its host to supply: the link fails on
# one. The sanitizer build turns the check off, since its plug-ins take the
# sanitizers' run-time functions from the program that loads them.
option (QARN_PLUGINS_SELF_CONTAINED "Fail the link of a plug-in that leaves a symbol undefined" ON)

function (qarn_plugin_link_check target)
    if (QARN_PLUGINS_SELF_CONTAINED)
        target_link_options (${target} PRIVATE "-Wl,--no-undefined")
    endif()
endfunction()
