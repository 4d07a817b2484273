#pragma once

#include <QtCore/qglobal.h>

// WEBLING_EXPORT marks the public API of libwebling. The library is built with
// hidden visibility and a version script, so what is not marked here stays
// inside it. The macro comes from the export header that the build generates;
// code that links the static core directly sees it empty.
#include "httpcontrol/webling_export.h"
