// Connects to a Hostling port as a peer and reports whether Hostling kept the
// connection: exit code 0 when it was still open after the wait, 1 when
// Hostling closed it, 2 when no connection could be made.
//
//   ConnectProbe <port> <waitMs>

#include "ControlConnection.h"

int main (int argc, char** argv)
{
    if (argc < 3)
        return 3;

    qarn::ControlConnection connection;

    if (! connection.connect (juce::String (argv[1]).getIntValue(), 3000))
        return 2;

    bool closed = connection.waitForDisconnection (juce::String (argv[2]).getIntValue());
    return closed ? 1 : 0;
}
