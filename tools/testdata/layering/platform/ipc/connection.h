#pragma once

#include "platform/process/process_table.h"
