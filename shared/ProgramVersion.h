#pragma once

namespace qarn
{

/** The version of both programs: the text they report and write in their
    logs' welcome lines, and its number, (major << 16) + (minor << 8) + build,
    as Wrapdesk records it in its settings. */
struct ProgramVersion
{
    static constexpr int major = 1, minor = 1, build = 9;
    static constexpr const char* text = "1.1.9";
    static constexpr int number = (major << 16) + (minor << 8) + build;
};

} // namespace qarn
