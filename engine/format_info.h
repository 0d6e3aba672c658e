// The callbacks that describe the current session to the host: the format record (SetFormat),
// the one-line summary (GetShortInfo), the general information text (GetGeneralInfo) and the
// metadata message lines (GetMessage). Each reads the session only with the decode lock held;
// GetMessage calls the host's AddMessageLine with it held.
//
// The host's text buffers come without a size: the short text never passes kShortInfoSize bytes
// and the general text kGeneralInfoSize (engine/text_util.h); long names are cut.
#pragma once

#include "plugin/host_api.h"

// The host's name for the message callback is also the name of a Windows macro (for the message
// loop); code that includes this header calls the loop's function by its explicit A or W name.
#ifdef GetMessage
#undef GetMessage
#endif

void WINAPI SetFormat(HostAudioFormat* audioFormat);
void WINAPI GetShortInfo(char* textOut, char* unused);
void WINAPI GetGeneralInfo(char* textOut);
void WINAPI GetMessage(char* textOut);
