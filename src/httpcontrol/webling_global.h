#pragma once

#include <QtCore/qglobal.h>

// The library is built with hidden visibility; everything a program or a test
// may reach is marked with this macro so that the same sources build a DLL on
// Windows.
#if defined(WEBLING_LIBRARY)
#define WEBLING_EXPORT Q_DECL_EXPORT
#else
#define WEBLING_EXPORT Q_DECL_IMPORT
#endif
