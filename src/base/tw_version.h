// The library's version for its own units: the public macros, which CMake
// writes from its project version (the one place it is defined).
#pragma once

#include "twsftpc_version.h"

#define TW_VERSION_MAJOR TWSFTPC_VERSION_MAJOR
#define TW_VERSION_MINOR TWSFTPC_VERSION_MINOR
#define TW_VERSION_PATCH TWSFTPC_VERSION_PATCH
#define TW_VERSION_STRING TWSFTPC_VERSION_STRING
