// A module of the tests' own, apart from the plug-in and from the host
// program, that derives from the plug-in's exported exception base and
// throws it. The host reaches it through LoadLibrary and this C entry only,
// so it knows the thrown object by its base alone.
#pragma once

#include "frame/netwarp_abi.h"

#if defined(NWTEST_DERIVING_BUILDING)
#define NWTEST_DERIVING_API __declspec(dllexport)
#else
#define NWTEST_DERIVING_API __declspec(dllimport)
#endif

// Throws, by value, an object of a class of this module derived from
// CGxBaseException whose text is `text`.
typedef void(NW_CALL* NwTestThrowDerivedFn)(char* text);
#define NWTEST_THROW_DERIVED_SYMBOL "nwtest_throw_derived"

extern "C" NWTEST_DERIVING_API void NW_CALL nwtest_throw_derived(char* text);
