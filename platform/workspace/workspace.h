#pragma once

// The desktop's workspace as the window needs it: showing a program file in
// the file manager. Main thread.

#include <string>

namespace nolt_platform {

// Asks the file manager (org.freedesktop.FileManager1) to show the file
// selected; when no file manager answers, opens the file's folder. Returns
// whether either was handed over.
bool revealInFileManager(const std::string& path);

}  // namespace nolt_platform
