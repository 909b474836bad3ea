#include "frame/exceptions.h"

// Out of line, so that the library emits (and exports) one definition of each
// member and of the virtual table for modules that derive from the class.
CGxBaseException::CGxBaseException() = default;
CGxBaseException::CGxBaseException(const CGxBaseException&) = default;
CGxBaseException::~CGxBaseException() = default;
CGxBaseException& CGxBaseException::operator=(const CGxBaseException&) = default;

char* CGxBaseException::operator*() { return GetText(); }
