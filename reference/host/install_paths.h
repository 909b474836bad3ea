// Where the host finds its parts: the data folder and the plug-in, relative
// to the program, in the build tree (bin/, data/) and in an installed tree
// (bin/, lib/, share/netwarp/data/).
#pragma once

#include <string>

namespace nwhost {

// The folder of the running program.
std::string ProgramDir();
// "../data" beside the program when it exists, else the installed data folder.
std::string DefaultDataDir();
std::string DefaultPluginPath();

}  // namespace nwhost
