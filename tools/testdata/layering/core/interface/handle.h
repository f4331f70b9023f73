/*
 * Supplies an empty Handle type and passes on the schema domain header.
 */
#pragma once

#include "core/schema/domain.h"

struct Handle {};
