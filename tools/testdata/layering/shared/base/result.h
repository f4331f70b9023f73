#pragma once

// The result type every layer uses.
template <typename T> struct Result {};
