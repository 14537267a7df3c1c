// The client record the SSH tests of one program drive: made before the
// tests run and kept until the program ends, so that each test sees what the
// previous ones left, as a caller's long-lived record would.
#pragma once

#include "ssh/client_state.h"

inline client_state& C = *twsshc_new();
