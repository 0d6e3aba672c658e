#include "lyrics/settings_dialog.h"

#include <stdio.h>

#include "engine/strutil.h"
#include "lyrics/colour_text.h"
#include "lyrics/lyrics_settings.h"
#include "plugin/plugin.h"
#include "resources/resource.h"

// The open dialog; NULL while none is open. Set at WM_INITDIALOG, cleared at WM_DESTROY.
static HWND settingsDialog;

// The dialog opens where the user just clicked; the position is not kept inside the screen.
static void PlaceAtCursor(HWND dialog) {
    POINT cursor = {0, 0};
    GetCursorPos(&cursor);
    SetWindowPos(dialog, NULL, cursor.x - 160, cursor.y - 20, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
}

// The lyrics panel makes its font from FontName read as UTF-8, so the face name crosses the
// dialog as UTF-16 converted from and to UTF-8. Exchanged as ANSI bytes, a name beyond ASCII
// would reach the panel in another code page and give the wrong font.
static void ShowFontName(HWND dialog) {
    wchar_t name[64];  // 63 bytes of UTF-8 never make more than 63 units
    if (!MultiByteToWideChar(CP_UTF8, 0, LyricsSettings.FontName, -1, name, 64))
        name[0] = L'\0';
    SetDlgItemTextW(dialog, IDC_FONT_NAME, name);
}

static void TakeFontName(HWND dialog) {
    wchar_t name[256] = L"";
    GetDlgItemTextW(dialog, IDC_FONT_NAME, name, 256);
    char text[256 * 3];  // the longest UTF-8 form of 255 units and a NUL
    if (!WideCharToMultiByte(CP_UTF8, 0, name, -1, text, sizeof(text), NULL, NULL))
        text[0] = '\0';
    CopyBounded(LyricsSettings.FontName, sizeof(LyricsSettings.FontName), text);
}

static void SetCheck(HWND dialog, int id, int on) {
    SendDlgItemMessageA(dialog, id, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

static int IsChecked(HWND dialog, int id) {
    return SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

static void SetNumber(HWND dialog, int id, int value) {
    char text[16];
    snprintf(text, sizeof(text), "%d", value);
    SetDlgItemTextA(dialog, id, text);
}

static void FillControls(HWND dialog) {
    SetDlgItemTextA(dialog, IDC_SERVICE_URL, LyricsSettings.ServiceURL);
    SetCheck(dialog, IDC_USE_SERVICE, LyricsSettings.UseService);
    SetCheck(dialog, IDC_SAVE_SIDECAR, LyricsSettings.SaveSidecar);
    char colour[kColourTextSize];
    FormatColourText(LyricsSettings.CurColor, colour, sizeof(colour));
    SetDlgItemTextA(dialog, IDC_CUR_COLOR, colour);
    ShowFontName(dialog);
    SetNumber(dialog, IDC_FONT_SIZE, LyricsSettings.FontSize);
    SetNumber(dialog, IDC_OFFSET_TENTHS, LyricsSettings.OffsetTenths);
}

// Each accepted value goes into LyricsSettings at once; a refused one keeps the value it had,
// without a message, and the other fields are still taken.
static void TakeControls(HWND dialog) {
    char text[256] = "";
    GetDlgItemTextA(dialog, IDC_SERVICE_URL, text, sizeof(text));
    CopyBounded(LyricsSettings.ServiceURL, sizeof(LyricsSettings.ServiceURL), text);
    LyricsSettings.UseService = IsChecked(dialog, IDC_USE_SERVICE);
    LyricsSettings.SaveSidecar = IsChecked(dialog, IDC_SAVE_SIDECAR);

    char colour[32] = "";
    GetDlgItemTextA(dialog, IDC_CUR_COLOR, colour, sizeof(colour));
    ParseColourText(colour, &LyricsSettings.CurColor);

    TakeFontName(dialog);

    // Text that is no number reads as 0: refused as a size, taken as "no offset".
    int size = (int)GetDlgItemInt(dialog, IDC_FONT_SIZE, NULL, TRUE);
    if (size >= 8 && size <= 72)
        LyricsSettings.FontSize = size;
    int offset = (int)GetDlgItemInt(dialog, IDC_OFFSET_TENTHS, NULL, TRUE);
    if (offset >= -600 && offset <= 600)
        LyricsSettings.OffsetTenths = offset;
}

INT_PTR WINAPI ShowLyricsSettings(HWND parent) {
    if (settingsDialog)
        return SetForegroundWindow(settingsDialog);
    // The wide form, so that the font name field holds any name (see ShowFontName); the other
    // texts still pass through the ANSI calls.
    return DialogBoxParamW(moduleHandle, MAKEINTRESOURCEW(IDD_LYRICS_SETTINGS), parent,
                           LyricsSettingsDialogProc, 0);
}

INT_PTR CALLBACK LyricsSettingsDialogProc(HWND dialog, UINT message, WPARAM first, LPARAM second) {
    switch (message) {
    case WM_INITDIALOG:
        settingsDialog = dialog;
        PlaceAtCursor(dialog);
        FillControls(dialog);
        return 1;  // the platform then focuses the first tab stop, the service field
    case WM_COMMAND:
        switch (LOWORD(first)) {
        case IDOK:
            TakeControls(dialog);
            SaveLyricsSettings();
            EndDialog(dialog, 1);
            break;
        case IDCANCEL:  // also Esc and the close box
            EndDialog(dialog, 0);
            break;
        }
        return 1;
    case WM_DESTROY:
        settingsDialog = NULL;
        return 0;
    }
    return 0;
}
