#pragma once

#include <juce_core/juce_core.h>

namespace qarn
{

/** The two messages between the scanner coordinator and its worker: the
    request "xml" naming a format and a file, and the answer "XmlTypes" holding
    one PLUGIN element per type found. Both carry the request's number, which
    lets the coordinator recognise an answer to a request it stopped waiting for.
*/
struct ScanMessages
{
    static constexpr const char* requestTag = "xml";
    static constexpr const char* answerTag = "XmlTypes";
    static constexpr const char* formatAttribute = "PluginFormat";
    static constexpr const char* fileAttribute = "FileName";
    static constexpr const char* requestNumberAttribute = "RequestID";

    static std::unique_ptr<juce::XmlElement> createRequest (const juce::String& formatName,
                                                            const juce::String& fileOrIdentifier,
                                                            int requestNumber);

    /** An empty answer to a request, repeating its number when it has one. */
    static std::unique_ptr<juce::XmlElement> createAnswer (const juce::XmlElement* request);

    /** Whether an answer belongs to the awaited request (0: none is awaited).
        An answer without a number is taken for the awaited request. */
    static bool answers (const juce::XmlElement& answer, int awaitedRequestNumber);
};

} // namespace qarn
