#pragma once

#include <QString>

// The folder of the files shipped with the program, ending with a separator:
// the program's own folder in a build tree and on Windows, or
// <prefix>/share/harlune/ in an installed Linux tree.
QString DataFolder();
