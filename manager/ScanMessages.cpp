/*
 * Builds the request and answer elements and matches an answer against the number the coordinator
 * awaits; the number is copied from request to answer so that late answers can be told apart.
 */
#include "ScanMessages.h"

namespace qarn
{

std::unique_ptr<juce::XmlElement> ScanMessages::createRequest (const juce::String& formatName,
                                                               const juce::String& fileOrIdentifier,
                                                               int requestNumber)
{
    auto request = std::make_unique<juce::XmlElement> (requestTag);
    request->setAttribute (formatAttribute, formatName);
    request->setAttribute (fileAttribute, fileOrIdentifier);
    request->setAttribute (requestNumberAttribute, requestNumber);
    return request;
}

std::unique_ptr<juce::XmlElement> ScanMessages::createAnswer (const juce::XmlElement* request)
{
    auto answer = std::make_unique<juce::XmlElement> (answerTag);

    if (request != nullptr && request->hasAttribute (requestNumberAttribute))
        answer->setAttribute (requestNumberAttribute, request->getIntAttribute (requestNumberAttribute));

    return answer;
}

bool ScanMessages::answers (const juce::XmlElement& answer, int awaitedRequestNumber)
{
    // With nothing awaited, every answer counts as late, even one that carries no number.
    if (awaitedRequestNumber == 0)
        return false;

    // Example: awaiting 7, an answer numbered 6 is rejected, while one numbered 7 or one with no
    // number is accepted.
    return ! answer.hasAttribute (requestNumberAttribute)
            || answer.getIntAttribute (requestNumberAttribute) == awaitedRequestNumber;
}

} // namespace qarn
