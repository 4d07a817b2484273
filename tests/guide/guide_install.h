#pragma once

#include <QString>

// Installs the build tree this test belongs to under `prefix`, the way a user
// or a package does. Answers an empty text, or what went wrong.
QString InstallBuildTree(const QString& prefix);

// The installed guide's folder under `prefix`, ending with "/".
QString InstalledGuideFolder(const QString& prefix);
