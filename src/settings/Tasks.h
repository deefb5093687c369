#pragma once
// Moved; kept while work in progress still includes the old path.
#include "base/Tasks.h"
