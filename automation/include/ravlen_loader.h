#pragma once
// Creates automation objects by ProgID, as a client of the registered library: the registration
// of the current user is looked at first, then the machine's; the library is opened with dlopen
// from the absolute path registered for the class and stays loaded for the life of the process.
#include <string>

#include "automation/include/oravlen.h"
#include "common/class_registry.h"

using RavlenClassEntry = RegisteredClass;

// The class registered under progId ("Ravlen", or the versioned "Ravlen.1"). REGDB_E_CLASSNOTREG
// when there is none.
RAVLEN_HRESULT RavlenFindClass(const std::string& progId, RavlenClassEntry& entry);
RAVLEN_HRESULT RavlenCreateByProgId(const std::string& progId, IRavlen** object);
