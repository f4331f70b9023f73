/*
 * Gives includers an empty Row type, and Result along with it.
 */
#pragma once

#include "shared/base/result.h"

struct Row {};
