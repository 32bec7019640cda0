#pragma once
// The engine's failure guard lives in the lower layer so the HTTP server can use it too.
#include "base/guard.hpp"
