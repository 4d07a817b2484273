#pragma once

#include <QColor>
#include <QString>
#include <QtGlobal>

class QWidget;

// Small stateless helpers around windows, the shell, sound, colours and text.
// Colours are 32-bit values laid out &H00BBGGRR (red in the low byte).

// Moves a top-level window into, or out of, the always-on-top band; it keeps
// its place, its size and its visibility.
void MakeTopmost(QWidget* window);
void MakeNotTopmost(QWidget* window);

// Lets the user move `window` with the mouse button that is being held down,
// until it is released. Does nothing on a maximised window. Where the window
// system cannot run the move itself, the program follows the mouse instead.
void DragWindow(QWidget* window);

quint8 RedOf(quint32 colour);
quint8 GreenOf(quint32 colour);
quint8 BlueOf(quint32 colour);
// The colour of a &H00BBGGRR value; the highest byte is ignored.
QColor ColourOf(quint32 bgr);

// Opens a web address or a document with the desktop's default handler. The
// outcome is not reported.
void ShellOpen(const QString& target);

// Starts playing a WAV file and returns at once. A missing or unplayable file
// plays nothing, not even a default sound.
void PlayWave(const QString& file);

// The folder that holds the executable, ending with the platform's separator.
QString AppFolder();
// `folder` (any separators) in native form, ending with exactly one separator
// unless it already ends with one.
QString AppFolderOf(const QString& folder);

// True while a top-level window whose object name equals `name`, ignoring
// case, exists (shown or hidden).
bool IsFormLoaded(const QString& name);

// The text between the first opening marker and the closing marker after it,
// cut from `text` itself. The character right after the opening marker is
// never taken as the start of the closing marker, so a closing marker that
// follows the opening one immediately is not found there. Empty when either
// marker is missing. With keepOpeningMarker the result starts with the
// opening marker; without matchCase the markers match regardless of case.
QString TextBetween(const QString& text, const QString& openingMarker, const QString& closingMarker,
                    bool keepOpeningMarker = false, bool matchCase = false);
