// Helpers shared by the test programs.
#pragma once

#include <string>
#include <vector>

// A fresh empty folder under the system temporary folder; TMP and TEMP point at it so the
// plug-in's log lands there. Returns the folder with a trailing backslash.
std::string UseFreshTempFolder(const char* tag);

// The lines of the plug-in's log in the current temporary folder (empty when there is none).
std::vector<std::string> ReadLogLines(void);

// The whole log file as bytes.
std::string ReadLogBytes(void);

// The quenvo.dll of the build tree that holds the running test program (tests/..).
std::string PluginDllPath(void);
