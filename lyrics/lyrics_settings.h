// The seven lyrics settings, persisted in the host's settings store under "FFmpeg video".
// `LyricsSettings` has no lock: it is written on the loading thread before the host calls anything
// else and by the settings dialog's OK; readers on other threads may meet a text half replaced,
// but every text field keeps a NUL in its last byte at all times.
#pragma once

struct LyricsSettingsRecord {
    char ServiceURL[256];   // base address of the lyrics service; empty: no service is asked
    int UseService;         // 0 or 1
    int SaveSidecar;        // 0 or 1
    unsigned CurColor;      // COLORREF of the active line
    char FontName[64];      // UTF-8 face name
    int FontSize;           // 8 to 72 pixels
    int OffsetTenths;       // -600 to 600; positive shows lines later
};

extern LyricsSettingsRecord LyricsSettings;
extern const LyricsSettingsRecord DefaultLyricsSettings;

// Defaults, then whatever the host's store holds that passes the range checks.
void LoadLyricsSettings(void);
// Writes all seven keys; nothing without the host's settings table.
void SaveLyricsSettings(void);
