/*
 * Returns the Wrapdesk log identity, built on the first call and reused afterwards.
 */
#include "DiagnosticLog.h"

const qarn::LogIdentity& qarn::getProgramLogIdentity()
{
    static const LogIdentity identity = LogIdentity::wrapdesk();
    return identity;
}
