// The lyrics settings dialog (dialog resource 1000, caption "FFmpeg lyrics"): shows the seven
// fields of LyricsSettings, takes back on OK every value that passes its check and stores all
// seven through SaveLyricsSettings; Cancel changes nothing. At most one is open at a time.
// ServiceURL passes between its field and the settings as ANSI bytes, FontName as UTF-8 (the
// encoding in which the lyrics panel reads it).
//
// Both functions run on the host thread that asks for the dialog, whose modal message loop runs
// inside ShowLyricsSettings; the handle of the open dialog is touched only there. OK writes
// LyricsSettings without a lock while other threads may read it (see lyrics_settings.h).
#pragma once

#include <windows.h>

// Runs the dialog modally, owned by parent (which may be NULL), and returns its end code: 1 after
// OK, 0 after Cancel, -1 when it could not be created. While one is open it is only brought to
// the foreground, and the result is SetForegroundWindow's.
INT_PTR WINAPI ShowLyricsSettings(HWND parent);

INT_PTR CALLBACK LyricsSettingsDialogProc(HWND dialog, UINT message, WPARAM first, LPARAM second);
