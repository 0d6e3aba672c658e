/*
 * Loads and stores the seven lyrics settings in the host's settings store. LoadLyricsSettings
 * rebuilds LyricsSettings from the defaults, then overlays each key the host returns, keeping the
 * default whenever a key is missing or out of range. SaveLyricsSettings writes every field back.
 * Both do nothing when the host gave no settings table.
 */
#include "lyrics/lyrics_settings.h"

#include "engine/strutil.h"
#include "plugin/host_api.h"

static const char kSection[] = "FFmpeg video";

// No public lyrics service is built in: the default asks this machine only, so nothing leaves it
// (not even a name lookup) until the user enters a service address of their own.
const LyricsSettingsRecord DefaultLyricsSettings = {
    "http://localhost:88", 1, 1, 0x0000FF88u, "SimSun", 18, 0,
};

LyricsSettingsRecord LyricsSettings;

void LoadLyricsSettings(void) {
    LyricsSettings = DefaultLyricsSettings;
    if (!gHostConfig)
        return;
    char text[256];
    int value;
    if (gHostConfig->GetConfigString(kSection, "ServiceURL", text, 256)) {
        // Terminates the buffer whatever the host left in its last byte, so CopyBounded always
        // reads a bounded text.
        text[sizeof(text) - 1] = '\0';
        CopyBounded(LyricsSettings.ServiceURL, sizeof(LyricsSettings.ServiceURL), text);
    }
    // Any nonzero stored value reads as 1, so UseService stays 0 or 1.
    if (gHostConfig->GetConfigInt(kSection, "UseService", &value))
        LyricsSettings.UseService = value != 0;
    if (gHostConfig->GetConfigInt(kSection, "SaveSidecar", &value))
        LyricsSettings.SaveSidecar = value != 0;
    // No range check here: the int is taken bit for bit, so a stored -1 becomes 0xFFFFFFFF.
    if (gHostConfig->GetConfigInt(kSection, "CurColor", &value))
        LyricsSettings.CurColor = (unsigned)value;
    if (gHostConfig->GetConfigString(kSection, "FontName", text, 64)) {
        text[63] = '\0';
        CopyBounded(LyricsSettings.FontName, sizeof(LyricsSettings.FontName), text);
    }
    // A stored 100 fails the check, so FontSize keeps its default of 18.
    if (gHostConfig->GetConfigInt(kSection, "FontSize", &value) && value >= 8 && value <= 72)
        LyricsSettings.FontSize = value;
    if (gHostConfig->GetConfigInt(kSection, "OffsetTenths", &value) && value >= -600 && value <= 600)
        LyricsSettings.OffsetTenths = value;
}

void SaveLyricsSettings(void) {
    if (!gHostConfig)
        return;
    int value;
    gHostConfig->SetConfigString(kSection, "ServiceURL", LyricsSettings.ServiceURL);
    value = LyricsSettings.UseService != 0;
    gHostConfig->SetConfigInt(kSection, "UseService", &value);
    value = LyricsSettings.SaveSidecar != 0;
    gHostConfig->SetConfigInt(kSection, "SaveSidecar", &value);
    value = (int)LyricsSettings.CurColor;
    gHostConfig->SetConfigInt(kSection, "CurColor", &value);
    gHostConfig->SetConfigString(kSection, "FontName", LyricsSettings.FontName);
    value = LyricsSettings.FontSize;
    gHostConfig->SetConfigInt(kSection, "FontSize", &value);
    value = LyricsSettings.OffsetTenths;
    gHostConfig->SetConfigInt(kSection, "OffsetTenths", &value);
}
