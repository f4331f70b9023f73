#pragma once

// The desktop's workspace as the window needs it: showing a program file in
// the file manager, and the system settings, which Linux desktops do not
// share. Main thread.

#include <string>

namespace nolt_platform {

// Asks the file manager (org.freedesktop.FileManager1) to show the file
// selected; when no file manager answers, opens the file's folder. Returns
// whether either was handed over.
bool revealInFileManager(const std::string& path);

// There is no one settings application to open here: does nothing and
// returns false, as when no settings application is installed.
bool openSystemSettings();

}  // namespace nolt_platform
