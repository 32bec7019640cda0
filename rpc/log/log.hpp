#pragma once
// The engine's logger lives in the lower layer so the HTTP server can use it too.
#include "base/log.hpp"
