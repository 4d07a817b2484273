#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace toolsupport {

// Where a tool stands after the part of main() that must run before Qt
// starts.
struct ToolStart {
    // Set when the tool ends now with this status: 0 after --help (-h)
    // printed `usage`, 2 when the private network could not be set up (the
    // message is printed).
    std::optional<int> exitStatus;
    // In a network namespace of its own with only loopback, up; the program's
    // fixed ports can then never meet another copy of it on this machine.
    bool privateNetwork = false;
    // Why not, when it stays in the machine's network (--no-netns given, not
    // root, ...).
    QString sharedWhy;
};
// Looks at --help and --no-netns and, unless --no-netns, enters the private
// network. Call it before any thread exists: a namespace applies to the
// calling thread only. `tool` prefixes the messages.
ToolStart StartTool(const char* tool, const char* usage, int argc, char** argv);

// Nobody listens on 127.0.0.1:port now.
bool PortFree(quint16 port);

} // namespace toolsupport
