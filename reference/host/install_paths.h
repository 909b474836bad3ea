// Where the host finds its parts: the data folder and the plug-in, relative
// to the program, in the build tree (bin/, data/) and in an installed tree
// (bin/, lib/, share/netwarp/data/).
#pragma once

#include <initializer_list>
#include <string>

namespace nwhost {

// The folder of the running program.
std::string ProgramDir();
// "../data" beside the program when it exists, else the installed data folder.
std::string DefaultDataDir();
std::string DefaultPluginPath();

// The first of `relatives` beside the folder `base` (a canonical path) that
// exists and is a folder or not as asked, in canonical form, as realpath
// gives it; the first of them as it is when none does. The build tree and an
// installed tree put things in different places, and either may have been
// moved.
std::string FirstExistingBeside(const std::string& base, std::initializer_list<const char*> relatives,
                                bool wantDirectory);

}  // namespace nwhost
